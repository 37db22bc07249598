// Tasks of the asynchronous runtime: coroutines that run on one event loop
// thread (see event_loop.h), the awaitable operations every task may use,
// and the handle of a started task.
//
// A coroutine is written as a function returning Task<T> and awaits other
// tasks and operations with co_await:
//
//   Task<std::string> fetch_name(Store& store) {
//     co_await sleep_for(std::chrono::milliseconds(10));
//     co_return co_await run_blocking([&] { return store.read_name(); });
//   }
//
// A fault of GCC 12 to keep clear of: inside a coroutine, a temporary made
// by braces or a lambda with captures inside a co_await expression is
// destroyed twice (a double free). Name such objects in a statement of
// their own and pass them on:
//
//   AsyncHttpRequest request{.url = url};            // not send({.url = url})
//   HttpResponse reply = co_await client.send(std::move(request));
//   auto read = [path] { return read_file(path); }; // not run_blocking([path] {...})
//   std::string text = co_await run_blocking(std::move(read));
//
// Temporaries made with parentheses are not affected, nor is a lambda that
// captures only by reference when it is passed on as itself (as to
// run_blocking); once it is turned into a std::function inside the co_await
// expression (as for suspend), it is. The address-sanitizer build of the
// tests catches the fault when the line runs.
//
// Rules every task follows:
// - Blocking work (files, child processes, the blocking HTTP client, a slow
//   computation) goes through run_blocking, never onto the loop thread.
// - Cancellation arrives as the exception Cancelled (cancelled.h) at the
//   task's current await; guards that turn errors into results rethrow it.
// - Task-local values (context_var.h) travel with the task, into
//   run_blocking, and into tasks it spawns (as a copy).
//
// The operations here must be awaited from a task started by an EventLoop
// (EventLoop::spawn / EventLoop::run / spawn).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "corvix/support/runtime/cancelled.h"

namespace corvix::support::runtime {

// A coroutine of the runtime. It starts only when awaited or spawned.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// Where asynchronous objects of the loop (sockets, timers) are bound. Within
// a task, completions bound to its own executor (co_await
// boost::asio::this_coro::executor) resume it with its task-local values.
using Executor = boost::asio::any_io_executor;

// Suspends the current task for `duration` without holding the loop.
// Throws Cancelled.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Lets every other ready task run once before this one continues.
// Throws Cancelled.
Task<void> yield_now();

// Throws Cancelled when the current task has been asked to stop and has not
// yet been told. Only needed after awaiting a raw Boost operation: those end
// with boost::system::system_error(operation_aborted) instead of Cancelled.
Task<void> throw_if_cancelled();

// Resumes a task suspended by suspend(); see there.
using Resume = std::function<void()>;

// Suspends the current task until `resume` is called: the building block
// of awaitable operations on callbacks. `start` runs once the task is
// suspended and gets `resume`, which may be called from any thread, also
// from within `start`; calls after the first are ignored. When the task is
// cancelled while suspended, `on_cancel` (if given) runs on the loop thread:
// it should abandon the operation and call `resume` (it may also run after
// `resume` was called but before the task resumed). After resuming, the
// task throws Cancelled if it was cancelled meanwhile.
Task<void> suspend(std::function<void(Resume resume)> start, std::function<void()> on_cancel);
// As above, for an operation that cannot be abandoned: a cancelled task
// stays suspended until `resume` is called.
Task<void> suspend(std::function<void(Resume resume)> start);

namespace detail {

// Runs `job` on the loop's blocking pool in a copy of the current task's
// context and resumes the task on its loop when the job has ended. `job`
// must not throw.
Task<void> run_on_blocking_pool(std::function<void()> job);

template <class R>
struct BlockingResult {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingResult<void> {
  std::exception_ptr error;
};

}  // namespace detail

// Runs `fn()` on the loop's pool of blocking threads and resumes the calling
// task on its loop with the result, or rethrows what `fn` threw. `fn` sees
// the caller's task-local values (a copy: what it sets stays inside).
// The work cannot be interrupted: when the caller is cancelled meanwhile, it
// is resumed once `fn` has returned, its result is dropped and Cancelled is
// thrown. So `fn` may safely refer to the caller's locals.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
  detail::BlockingResult<R> result;
  std::function<void()> job = [&fn, &result]() {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        result.value.emplace(fn());
      }
    } catch (...) {
      result.error = std::current_exception();
    }
  };
  co_await detail::run_on_blocking_pool(std::move(job));
  if (result.error) std::rethrow_exception(result.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result.value);
}

namespace detail {

class LoopCore;

// The shared state of a started task, without its value.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  TaskStateBase();
  virtual ~TaskStateBase();
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;

  void cancel();
  bool done() const;
  // Blocks until done. Throws std::logic_error on the loop's own thread.
  void wait_blocking() const;
  // Called once, on the loop thread, when the task has ended.
  void finish(std::exception_ptr error);
  std::exception_ptr error() const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

template <class T>
class TaskState : public TaskStateBase {
 public:
  std::optional<T> value;
};
template <>
class TaskState<void> : public TaskStateBase {};

// Suspends the current task until `state` is done. Throws Cancelled.
Task<void> wait_done(std::shared_ptr<TaskStateBase> state);

template <class T>
T take_result(TaskState<T>& state) {
  if (auto error = state.error()) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) {
    if (!state.value) throw std::logic_error("the result of this task was taken already");
    T value = std::move(*state.value);
    state.value.reset();
    return value;
  }
}

}  // namespace detail

// The handle of a started task. Copies refer to the same task. Dropping
// every handle does not stop the task.
template <class T>
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Asks the task to stop: its current (or next) await throws Cancelled.
  // Safe from any thread; no effect once the task has ended.
  void cancel() const { state_->cancel(); }

  // True once the task has ended, by a result, an exception or cancellation.
  bool done() const { return state_->done(); }

  // Awaits the end of the task and returns its result or rethrows its
  // exception (Cancelled when it was cancelled). Cancelling the awaiting
  // task throws Cancelled there and leaves this task running.
  // REQUIRES: awaited from a task of the same loop. A result is handed out
  // once: a second join() or wait() of a task with a value throws
  // std::logic_error (exceptions are rethrown every time).
  Task<T> join() const {
    co_await detail::wait_done(state_);
    co_return detail::take_result(*state_);
  }

  // Blocks the calling thread until the task has ended; then as join().
  // REQUIRES: not called on the loop's own thread (throws
  // std::logic_error there).
  T wait() const {
    state_->wait_blocking();
    return detail::take_result(*state_);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace corvix::support::runtime
