/*
 * Runs each EventLoop on one thread that drives an io_context, with a BlockingPool registered as a
 * service of that io_context. start_task adds a task's state to the live set, copies the caller's
 * context and posts a co_spawn on a ContextExecutor. task_main wraps the body and checks for an
 * early cancel. The body's wrapper calls finish, which wakes blocking and joining waiters and then
 * drops the task from the live set. LoopCore's destructor cancels the live tasks, waits until the
 * set is empty, then stops and joins the thread.
 */
#include "corvix/support/runtime/event_loop.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "corvix/support/runtime/blocking_pool.h"
#include "corvix/support/runtime/context_executor.h"
#include "corvix/support/runtime/loop_core.h"

namespace corvix::support::runtime {
namespace detail {
namespace {

// Set only by run_thread, so EventLoop::current() is null on every other thread, including the
// pool's threads.
thread_local EventLoop* current_loop = nullptr;

std::size_t default_blocking_threads() {
  const std::size_t hardware = std::thread::hardware_concurrency();
  // Examples: 8 hardware threads give 12; an unknown count (0) gives 5; 64 give 32.
  return std::min<std::size_t>(32, (hardware ? hardware : 1) + 4);
}

// The outermost coroutine of every task.
Task<void> task_main(Task<void> body, std::shared_ptr<TaskStateBase> state) {
  // Cancellation is reported by our own awaitables as Cancelled, once;
  // Boost's habit of failing every later await would make clean-up after
  // cancellation impossible.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // Catches a cancel that arrived before the first step, set either by cancel() or by add_live
  // while closing. The body never runs in that case, so the state must be finished here.
  if (state->impl->cancel_requested.load()) {
    state->finish(std::make_exception_ptr(Cancelled{}));
    co_return;
  }
  // The body is run_and_store, which finishes the state itself.
  co_await std::move(body);
}

}  // namespace

LoopCore::LoopCore(EventLoop* owner_loop, const EventLoopOptions& options)
    : owner(owner_loop), work_(boost::asio::make_work_guard(io)) {
  // When the options give 0, the default thread count is used.
  boost::asio::make_service<BlockingPool>(
      io, options.blocking_threads ? options.blocking_threads : default_blocking_threads());
  thread_ = std::thread([this] { run_thread(); });
}

void LoopCore::run_thread() {
  current_loop = owner;
  // A handler exception leaves io.run(); calling run again goes on with the remaining handlers.
  // The loop returns only once io.stop() has been called.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // Tasks keep their exceptions; only a raw handler gets here. The loop
      // must go on serving every other task.
      std::fprintf(stderr, "corvix event loop: a handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "corvix event loop: a handler failed\n");
    }
  }
}

LoopCore::~LoopCore() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock before the cancel is posted, so a task added after this point is marked
    // cancelled by add_live.
    closing_ = true;
  }
  // Each weak entry is locked to keep its state alive while it is cancelled, and cancel is called
  // after mutex_ has been released.
  boost::asio::post(io, [this] {
    std::vector<std::shared_ptr<TaskStateBase>> states;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [raw, weak] : live_)
        if (auto state = weak.lock()) states.push_back(std::move(state));
    }
    for (auto& state : states) state->cancel();
  });
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Woken by remove_live. A task that ignores cancellation keeps the destructor waiting here.
    idle_.wait(lock, [this] { return live_.empty(); });
  }
  // Handlers already queued (the tails of finished tasks) run before the stop.
  boost::asio::post(io, [this] { io.stop(); });
  // Without the work guard, run() can return once the stop handler has run.
  work_.reset();
  thread_.join();
}

void LoopCore::add_live(const std::shared_ptr<TaskStateBase>& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.emplace(state.get(), state);
  // A task started during shutdown is cancelled before its first step.
  if (closing_) state->impl->cancel_requested = true;
}

void LoopCore::remove_live(TaskStateBase* state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(state);
  }
  idle_.notify_all();
}

bool LoopCore::closing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closing_;
}

void start_task(LoopCore& loop, Task<void> body, std::shared_ptr<TaskStateBase> state) {
  state->impl->loop = &loop;
  state->impl->owner = loop.owner;
  loop.add_live(state);
  // Copied on the spawning thread, while the caller's context is still current.
  auto context = copy_current_context();
  boost::asio::post(
      loop.io, [&loop, context = std::move(context), body = std::move(body), state = std::move(state)]() mutable {
        // Every step of the task, and of anything that uses its executor, runs with `context`
        // installed.
        Executor executor(ContextExecutor<boost::asio::io_context::executor_type>(loop.io.get_executor(), context));
        auto& signal = state->impl->signal;
        // The completion handler keeps `state` alive until one more turn of the loop has passed.
        boost::asio::co_spawn(
            executor, task_main(std::move(body), state),
            boost::asio::bind_cancellation_slot(signal.slot(), [&loop, state](std::exception_ptr) mutable {
              // The coroutine machinery still uses the cancellation slot that
              // lives in `state` until this handler has returned; release the
              // state one turn later.
              boost::asio::post(loop.io, [state = std::move(state)] {});
            }));
      });
}

// TaskStateBase

TaskStateBase::TaskStateBase() : impl(std::make_unique<Impl>()) {}
TaskStateBase::~TaskStateBase() = default;

// The flag is set even when the task has finished. The post is skipped when there is no loop or
// the task is done.
void TaskStateBase::cancel() {
  impl->cancel_requested = true;
  // A finished task's loop may be gone already.
  if (!impl->loop || done()) return;
  // The signal is touched only on the loop thread. done is checked again because the task may
  // finish before this handler runs.
  boost::asio::post(impl->loop->io, [self = shared_from_this()] {
    {
      std::lock_guard<std::mutex> lock(self->impl->mutex);
      if (self->impl->done) return;
    }
    self->impl->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskStateBase::done() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->done;
}

void TaskStateBase::wait_blocking() const {
  // The task needs this very thread to make progress, so waiting here would never end.
  if (impl->owner && EventLoop::current() == impl->owner)
    throw std::logic_error("waiting for a task on its own loop thread would never end; await join() instead");
  std::unique_lock<std::mutex> lock(impl->mutex);
  impl->finished.wait(lock, [this] { return impl->done; });
}

std::exception_ptr TaskStateBase::error() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->error;
}

// done and error are published under the mutex, and waiters are resumed outside it. remove_live
// comes last: once it returns, the loop's destructor may go ahead.
void TaskStateBase::finish(std::exception_ptr error) {
  std::vector<Impl::Waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->done = true;
    impl->error = std::move(error);
    waiters.swap(impl->waiters);
  }
  impl->finished.notify_all();
  for (auto& waiter : waiters) waiter.resume();
  if (impl->loop) impl->loop->remove_live(this);
}

}  // namespace detail

EventLoop::EventLoop(EventLoopOptions options) : core_(std::make_unique<detail::LoopCore>(this, options)) {}

EventLoop::~EventLoop() {
  // Destroying the loop on its own thread would make that thread join itself.
  if (in_loop_thread()) {
    std::fprintf(stderr, "corvix event loop: destroyed on its own thread\n");
    std::terminate();
  }
  core_.reset();
}

bool EventLoop::in_loop_thread() const { return detail::current_loop == this; }

Executor EventLoop::executor() const { return core_->io.get_executor(); }

EventLoop* EventLoop::current() { return detail::current_loop; }

}  // namespace corvix::support::runtime
