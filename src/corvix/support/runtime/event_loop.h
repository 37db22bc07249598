// The event loop of the asynchronous parts: one thread that runs every task
// of the loop, plus a pool of threads for blocking work (run_blocking).
//
// An EventLoop starts its loop thread when it is constructed and stops it
// when it is destroyed. Tasks are started from any thread:
//
//   EventLoop loop;
//   int n = loop.run(count_rows());           // blocks until the task ends
//   auto h = loop.spawn(serve(listener));     // runs on while we go on
//   h.cancel();
//
// Threads: the loop's tasks all run on its one thread, so they share plain
// data without locks as long as they do not hand it to run_blocking work.
// spawn, run and TaskHandle::cancel are safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

#include "corvix/support/runtime/task.h"

namespace corvix::support::runtime {

struct EventLoopOptions {
  // Threads of the blocking pool, started when run_blocking is first used;
  // 0 means min(32, hardware threads + 4).
  std::size_t blocking_threads = 0;
};

namespace detail {
// Starts `body` as a task of `loop` in a copy of the caller's context;
// `state` is finished by `body` itself.
void start_task(LoopCore& loop, Task<void> body, std::shared_ptr<TaskStateBase> state);

template <class T>
Task<void> run_and_store(Task<T> task, std::shared_ptr<TaskState<T>> state) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  state->finish(error);
}
}  // namespace detail

class EventLoop {
 public:
  explicit EventLoop(EventLoopOptions options = {});
  // Cancels the tasks still running, waits until they have ended (clean-up
  // included, and blocking work they wait for), then stops the loop thread
  // and the blocking pool. A task that ignores cancellation keeps this
  // waiting. REQUIRES: not called on the loop's own thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts `task` on the loop; it begins with a copy of the caller's
  // task-local values. It starts soon, never before spawn returns.
  template <class T>
  TaskHandle<T> spawn(Task<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::start_task(*core_, detail::run_and_store(std::move(task), state), state);
    return TaskHandle<T>(std::move(state));
  }

  // Runs `task` on the loop and blocks the caller until it ends; returns its
  // result or rethrows its exception. REQUIRES: not on the loop's own thread
  // (throws std::logic_error there: a task awaits instead).
  template <class T>
  T run(Task<T> task) {
    if (in_loop_thread()) throw std::logic_error("EventLoop::run called on the loop's own thread");
    return spawn(std::move(task)).wait();
  }

  // True on the loop's own thread.
  bool in_loop_thread() const;

  // The loop's executor, for asynchronous objects (sockets, timers) owned by
  // the loop rather than by one task. Completions on it run outside any
  // task, with the loop thread's own context.
  Executor executor() const;

  // The loop whose thread calls this (also within its tasks); null
  // elsewhere, the blocking pool included.
  static EventLoop* current();

 private:
  std::unique_ptr<detail::LoopCore> core_;
};

// Starts `task` on the current thread's loop, as EventLoop::spawn.
// Throws std::logic_error when not called on a loop thread.
template <class T>
TaskHandle<T> spawn(Task<T> task) {
  EventLoop* loop = EventLoop::current();
  if (!loop) throw std::logic_error("spawn called outside an event loop thread");
  return loop->spawn(std::move(task));
}

}  // namespace corvix::support::runtime
