// Task-local variables: one value per task, carried across every suspension
// of that task and never seen by another task.
//
// Each task runs in a context of its own: a set of variable values. A task
// started with spawn() begins with a copy of its spawner's context, work
// sent to run_blocking() runs in a copy of its caller's context, and code
// outside any task (a plain thread) has one context per thread. Setting a
// variable changes only the current context, so two tasks interleaved on
// the loop thread never see each other's values, and nothing a task sets
// leaks into the task that spawned it. Awaiting a coroutine directly
// (co_await f()) does not start a task: f shares its caller's context.
//
//   ContextVar<std::string> request_id("request_id");
//   ContextToken token = request_id.set("r-1");
//   ... request_id.get() == "r-1" here, across awaits ...
//   request_id.reset(token);  // back to what was current before set()
//
// A ContextVar is meant to be a long-lived object (a namespace-scope
// variable); its methods may be called from any thread and act on that
// thread's current context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvix::support::runtime {

namespace detail {

using ErasedValue = std::shared_ptr<const void>;
struct TokenState;

std::uint64_t new_context_var_id() noexcept;
// The value of variable `id` in the current context; null when unset.
ErasedValue context_get(std::uint64_t id);
std::shared_ptr<TokenState> context_set(std::uint64_t id, ErasedValue value);
void context_reset(std::uint64_t id, const std::string& name, const std::shared_ptr<TokenState>& token);

}  // namespace detail

// What set() returns: the way back to the value that was current before.
// Copies refer to the same undo; it can be used once.
class ContextToken {
 public:
  ContextToken() = default;  // an empty token: resetting with it throws

 private:
  template <class T>
  friend class ContextVar;
  explicit ContextToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TokenState> state_;
};

template <class T>
class ContextVar {
 public:
  // `name` appears in error messages only. `default_value` is what get()
  // returns in a context where the variable was never set.
  explicit ContextVar(std::string name, std::optional<T> default_value = std::nullopt)
      : id_(detail::new_context_var_id()), name_(std::move(name)), default_(std::move(default_value)) {}
  ContextVar(const ContextVar&) = delete;
  ContextVar& operator=(const ContextVar&) = delete;

  const std::string& name() const { return name_; }

  // The value in the current context, else the default, else nullopt.
  std::optional<T> get() const {
    const detail::ErasedValue value = detail::context_get(id_);
    if (value) return *static_cast<const T*>(value.get());
    return default_;
  }

  // Makes `value` current in the current context until reset().
  ContextToken set(T value) {
    return ContextToken(detail::context_set(id_, std::make_shared<const T>(std::move(value))));
  }

  // As set(), with a value that many contexts may hold at once (a value
  // that is the same for every request, built once): get() still hands out
  // copies, so sharing it is never seen. REQUIRES: `value` is not null.
  ContextToken set_shared(std::shared_ptr<const T> value) {
    return ContextToken(detail::context_set(id_, std::move(value)));
  }

  // Restores the value that was current before the set() that gave `token`
  // (unset again when there was none). Throws std::logic_error when the
  // token is empty, was made by another variable or in another context (a
  // token set in a task must be reset in that task), or was used before.
  void reset(const ContextToken& token) { detail::context_reset(id_, name_, token.state_); }

 private:
  std::uint64_t id_;
  std::string name_;
  std::optional<T> default_;
};

}  // namespace corvix::support::runtime
