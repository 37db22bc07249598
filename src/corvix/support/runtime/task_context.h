// Internal to the runtime: the storage behind ContextVar and the switch of
// the current context that the event loop makes around each step of a task.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "corvix/support/runtime/context_var.h"

namespace corvix::support::runtime::detail {

// The variable values of one task (or of one plain thread). Only the thread
// that currently runs the task touches it.
struct TaskContext {
  TaskContext();
  // Tokens remember this number, so that a token is reset only where it was set.
  std::uint64_t serial;
  // Few variables exist, so a flat list beats a map.
  std::vector<std::pair<std::uint64_t, ErasedValue>> values;
};

// A new context holding the values of the current one.
std::shared_ptr<TaskContext> copy_current_context();

// Makes `context` current on this thread for the object's lifetime.
class ContextScope {
 public:
  explicit ContextScope(TaskContext* context) noexcept;
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  TaskContext* saved_;
};

}  // namespace corvix::support::runtime::detail
