// The awaitable operations of task.h.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <thread>

#include "corvix/support/runtime/background.h"
#include "corvix/support/runtime/blocking_pool.h"
#include "corvix/support/runtime/event_loop.h"
#include "corvix/support/runtime/release.h"
#include "corvix/support/runtime/loop_core.h"
#include "corvix/support/runtime/task.h"
#include "corvix/support/runtime/task_context.h"

namespace corvix::support::runtime {

namespace asio = boost::asio;

// Any cancellation type recorded on the awaiting coroutine counts.
Task<void> throw_if_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) co_return;
  // Told once: the clean-up that follows may await again.
  co_await asio::this_coro::reset_cancellation_state();
  throw Cancelled{};
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  co_await throw_if_cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // This check comes before the error test, so a cancellation that aborted the timer also resets
  // the state. An operation_aborted with no recorded cancellation still becomes Cancelled.
  co_await throw_if_cancelled();
  if (error == asio::error::operation_aborted) throw Cancelled{};
  if (error) throw boost::system::system_error(error);
}

namespace {

// The awaiting handler of a suspended task, resumed at most once from any
// thread.
template <class Handler>
class HeldHandler {
 public:
  explicit HeldHandler(Handler handler) : handler_(std::move(handler)) {}
  // The handler is taken out under the lock and then cleared, so any later resume, from any
  // thread, returns without effect.
  void resume() {
    std::optional<Handler> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto executor = asio::get_associated_executor(*handler);
    // Posting to the handler's own executor makes the awaiting coroutine continue there, not on
    // the thread that called resume, such as a blocking-pool thread.
    asio::post(executor, std::move(*handler));
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

}  // namespace

// start receives a Resume that holds the handler through a shared pointer, so the task stays
// suspended until some copy of it is called. Cancellation only runs on_cancel; the check after
// waking then throws Cancelled.
Task<void> suspend(std::function<void(Resume)> start, std::function<void()> on_cancel) {
  co_await throw_if_cancelled();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&start, &on_cancel](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<HeldHandler<decltype(handler)>>(std::move(handler));
        // on_cancel is installed only when the awaiting operation has a connected cancellation
        // slot; otherwise cancellation cannot reach the task until it wakes.
        if (on_cancel && slot.is_connected())
          slot.assign([on_cancel = std::move(on_cancel)](asio::cancellation_type) { on_cancel(); });
        start([held] { held->resume(); });
      },
      asio::use_awaitable);
  co_await throw_if_cancelled();
}

// Without on_cancel, a cancelled task still waits for resume, and the check after waking then
// throws.
Task<void> suspend(std::function<void(Resume)> start) {
  std::function<void()> no_cancel;
  co_await suspend(std::move(start), std::move(no_cancel));
}

// A context variable, false by default, that run_on_blocking_pool passes as the second argument of
// BlockingPool::post.
ContextVar<bool>& background_work() {
  static ContextVar<bool> flag("background_work", false);
  return flag;
}

Task<void> yield_now() {
  co_await throw_if_cancelled();
  Executor executor = co_await asio::this_coro::executor;
  // Posting to the task's own executor places its continuation behind work already queued on that
  // executor.
  co_await asio::post(executor, asio::use_awaitable);
  co_await throw_if_cancelled();
}

namespace detail {

Task<void> run_on_blocking_pool(std::function<void()> job) {
  co_await throw_if_cancelled();
  Executor executor = co_await asio::this_coro::executor;
  BlockingPool& pool = asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
  // The task's context is copied so that the job, running on a pool thread, sees the same context
  // variables through ContextScope.
  std::shared_ptr<TaskContext> context = copy_current_context();
  const bool background = background_work().get().value_or(false);
  // No on_cancel: the work cannot be stopped, so the task waits for it.
  std::function<void(Resume)> start = [&](Resume resume) {
    // job is captured by reference: the coroutine frame that owns it stays suspended until resume
    // runs after job returns. The scope closes before resume, so the pool thread no longer runs
    // under the task's context.
    pool.post(
        [&job, context, resume = std::move(resume)] {
          {
            ContextScope scope(context.get());
            job();
          }
          resume();
        },
        background);
  };
  co_await suspend(std::move(start));
}

// When this thread has no current EventLoop, returns false and leaves job untouched so the caller
// can run it; otherwise job is moved out.
bool post_to_blocking_pool(std::function<void()>& job) {
  EventLoop* loop = EventLoop::current();
  if (!loop) return false;
  // Freeing is never urgent: it goes with background work.
  asio::use_service<BlockingPool>(asio::query(loop->executor(), asio::execution::context)).post(std::move(job), true);
  return true;
}

Task<void> wait_done(std::shared_ptr<TaskStateBase> state) {
  // The waiter id is shared by both callbacks, so on_cancel looks for exactly the entry that start
  // registered, numbered from next_waiter.
  auto waiter = std::make_shared<std::uint64_t>(0);
  std::function<void(Resume)> start = [&state, waiter](Resume resume) {
    TaskStateBase::Impl& impl = *state->impl;
    std::unique_lock<std::mutex> lock(impl.mutex);
    // A task that is already done resumes the waiter at once, after unlocking, instead of
    // registering it.
    if (impl.done) {
      lock.unlock();
      resume();
      return;
    }
    *waiter = impl.next_waiter++;
    impl.waiters.push_back({*waiter, std::move(resume)});
  };
  // Holding state weakly keeps this callback from keeping the task state alive. It resumes only an
  // entry it removes itself, so a waiter already gone from the list is not resumed here.
  std::function<void()> on_cancel = [weak = std::weak_ptr<TaskStateBase>(state), waiter] {
    auto state = weak.lock();
    if (!state) return;
    TaskStateBase::Impl& impl = *state->impl;
    Resume resume;
    {
      std::lock_guard<std::mutex> lock(impl.mutex);
      auto it = std::find_if(impl.waiters.begin(), impl.waiters.end(), [&](const auto& w) { return w.id == *waiter; });
      if (it == impl.waiters.end()) return;
      resume = std::move(it->resume);
      impl.waiters.erase(it);
    }
    // resume is called after the lock is released, so impl.mutex is not held while HeldHandler
    // takes its own mutex and posts.
    resume();
  };
  co_await suspend(std::move(start), std::move(on_cancel));
}

}  // namespace detail
}  // namespace corvix::support::runtime
