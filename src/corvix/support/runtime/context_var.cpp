/*
 * Keeps task-local values: each TaskContext holds a vector of (variable id, type-erased value)
 * pairs, and a thread-local pointer picks the current one, falling back to a context owned by the
 * thread. ContextScope installs a task's context around each of its steps. context_set swaps a
 * value in and records what it replaced in a TokenState. context_reset checks that state (same
 * variable, same context serial, unused) before it puts the old value back or erases the entry.
 * is_cancelled lives here as well.
 */
#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "corvix/support/runtime/cancelled.h"
#include "corvix/support/runtime/task_context.h"

namespace corvix::support::runtime {

// An exception_ptr cannot be inspected in place, so the type is tested by rethrowing and catching
// it.
bool is_cancelled(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

namespace detail {

// Shared by every copy of one ContextToken, so `used` marks the undo as spent for all copies at
// once.
struct TokenState {
  std::uint64_t var_id;
  // Each TaskContext gets a fresh serial when it is constructed, including one made by
  // copy_current_context, so a spawner's token never matches inside the task it spawned.
  std::uint64_t context_serial;
  ErasedValue previous;  // null: the variable was unset
  bool used = false;
};

namespace {

// Counters start at 1. Relaxed order is enough because only uniqueness is needed.
std::atomic<std::uint64_t> next_var_id{1};
std::atomic<std::uint64_t> next_context_serial{1};

// The current task's context while the loop runs one of its steps; null
// means the thread's own context.
thread_local TaskContext* current_task = nullptr;

TaskContext& current() {
  if (current_task) return *current_task;
  // Used by plain threads and by loop code that runs outside any task; each thread has its own.
  thread_local TaskContext thread_context;
  return thread_context;
}

// Linear scan by id. Returns null when the variable is unset in this context.
ErasedValue* find(TaskContext& context, std::uint64_t id) {
  for (auto& [var, value] : context.values)
    if (var == id) return &value;
  return nullptr;
}

}  // namespace

TaskContext::TaskContext() : serial(next_context_serial.fetch_add(1, std::memory_order_relaxed)) {}

std::shared_ptr<TaskContext> copy_current_context() {
  auto copy = std::make_shared<TaskContext>();
  // Only the shared_ptrs are copied, so both contexts point to the same const values. A later set
  // in either one replaces the slot in that context only.
  copy->values = current().values;
  return copy;
}

ContextScope::ContextScope(TaskContext* context) noexcept : saved_(current_task) { current_task = context; }
ContextScope::~ContextScope() { current_task = saved_; }

std::uint64_t new_context_var_id() noexcept { return next_var_id.fetch_add(1, std::memory_order_relaxed); }

ErasedValue context_get(std::uint64_t id) {
  ErasedValue* value = find(current(), id);
  return value ? *value : nullptr;
}

std::shared_ptr<TokenState> context_set(std::uint64_t id, ErasedValue value) {
  TaskContext& context = current();
  auto token = std::make_shared<TokenState>();
  token->var_id = id;
  token->context_serial = context.serial;
  if (ErasedValue* slot = find(context, id)) {
    // When the variable was unset here, `previous` stays null and reset will erase the entry.
    token->previous = std::exchange(*slot, std::move(value));
  } else {
    context.values.emplace_back(id, std::move(value));
  }
  return token;
}

void context_reset(std::uint64_t id, const std::string& name, const std::shared_ptr<TokenState>& token) {
  if (!token) throw std::logic_error("context variable " + name + ": reset with an empty token");
  if (token->var_id != id) throw std::logic_error("context variable " + name + ": token was made by another variable");
  TaskContext& context = current();
  if (token->context_serial != context.serial)
    throw std::logic_error("context variable " + name + ": token was made in another context");
  if (token->used) throw std::logic_error("context variable " + name + ": token has already been used");
  token->used = true;
  // Resets done out of order can meet an erased slot. Example: set A (token t1, previous null),
  // then set B (token t2, previous A); reset t1 erases the entry, then reset t2 adds A back.
  if (token->previous) {
    if (ErasedValue* slot = find(context, id)) {
      *slot = token->previous;
    } else {
      context.values.emplace_back(id, token->previous);
    }
  } else {
    std::erase_if(context.values, [id](const auto& entry) { return entry.first == id; });
  }
}

}  // namespace detail
}  // namespace corvix::support::runtime
