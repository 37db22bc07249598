// The awaitable operations of task.h.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <thread>

#include "corvix/support/runtime/blocking_pool.h"
#include "corvix/support/runtime/loop_core.h"
#include "corvix/support/runtime/task.h"
#include "corvix/support/runtime/task_context.h"

namespace corvix::support::runtime {

namespace asio = boost::asio;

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
  co_await throw_if_cancelled();
  if (error == asio::error::operation_aborted) throw Cancelled{};
  if (error) throw boost::system::system_error(error);
}

Task<void> yield_now() {
  co_await throw_if_cancelled();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await throw_if_cancelled();
}

namespace detail {

BlockingPool::BlockingPool(asio::execution_context& context, std::size_t threads)
    : asio::execution_context::service(context), threads_(threads) {}

BlockingPool::BlockingPool(asio::execution_context& context)
    : BlockingPool(context, std::min<std::size_t>(32, std::thread::hardware_concurrency() + 4)) {}

asio::thread_pool& BlockingPool::pool() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pool_) pool_ = std::make_unique<asio::thread_pool>(threads_);
  return *pool_;
}

void BlockingPool::shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pool_) return;
  pool_->stop();
  pool_->join();
}

template <class Handler>
void post_completion(Handler handler);

Task<void> run_on_blocking_pool(std::function<void()> job) {
  co_await throw_if_cancelled();
  Executor executor = co_await asio::this_coro::executor;
  BlockingPool& pool = asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
  std::shared_ptr<TaskContext> context = copy_current_context();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, &job, &context](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool.pool(), [&job, context = std::move(context), handler = std::move(handler),
                                 work = std::move(work)]() mutable {
          {
            ContextScope scope(context.get());
            job();
          }
          post_completion(std::move(handler));
        });
      },
      asio::use_awaitable);
  co_await throw_if_cancelled();
}

// Posts the completion of `handler` to its own executor.
template <class Handler>
void post_completion(Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  asio::post(executor, std::move(handler));
}

Task<void> wait_done(std::shared_ptr<TaskStateBase> state) {
  co_await throw_if_cancelled();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&state](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        TaskStateBase::Impl& impl = *state->impl;
        std::unique_lock<std::mutex> lock(impl.mutex);
        if (impl.done) {
          lock.unlock();
          post_completion(std::move(handler));
          return;
        }
        const std::uint64_t id = impl.next_waiter++;
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        impl.waiters.push_back({id, [held] {
                                  if (!*held) return;
                                  Handler h = std::move(**held);
                                  held->reset();
                                  post_completion(std::move(h));
                                }});
        lock.unlock();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<TaskStateBase>(state), id](asio::cancellation_type) {
            auto state = weak.lock();
            if (!state) return;
            TaskStateBase::Impl& impl = *state->impl;
            std::function<void()> resume;
            {
              std::lock_guard<std::mutex> lock(impl.mutex);
              for (auto it = impl.waiters.begin(); it != impl.waiters.end(); ++it) {
                if (it->id != id) continue;
                resume = std::move(it->resume);
                impl.waiters.erase(it);
                break;
              }
            }
            if (resume) resume();
          });
        }
      },
      asio::use_awaitable);
  co_await throw_if_cancelled();
}

}  // namespace detail
}  // namespace corvix::support::runtime
