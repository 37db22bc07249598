// The exception that ends an await when the task running it has been asked
// to stop (TaskHandle::cancel, or the event loop shutting down).
//
// It deliberately does not derive from std::exception: a guard written as
// `catch (const std::exception&)` to turn ordinary failures into a result
// lets cancellation pass without further thought. A guard that catches
// everything must let it through first:
//
//   try { co_await step(); }
//   catch (const Cancelled&) { throw; }
//   catch (...) { failure = std::current_exception(); }
//
// A coroutine cannot await inside a handler; clean-up that has to await is
// done after it: capture the exception, leave the handler, await the
// clean-up, then rethrow. After Cancelled has been thrown once the task may
// await again (clean-up runs normally); a second cancel() stops it again.
#pragma once

#include <exception>

namespace corvix::support::runtime {

class Cancelled final {
 public:
  const char* what() const noexcept { return "the task was cancelled"; }
};

// True when `error` holds a Cancelled.
bool is_cancelled(const std::exception_ptr& error) noexcept;

}  // namespace corvix::support::runtime
