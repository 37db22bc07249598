/*
 * Joins a task while a signal_set on the task's executor listens for SIGINT and SIGTERM. A signal
 * stores its number and cancels the task. After the task ends, the listener is cancelled and the
 * result is the number, zero, or the task's own failure.
 */
#include "corvix/support/runtime/signals.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <memory>

namespace corvix::support::runtime {

Task<int> join_until_signal(TaskHandle<void> work) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
  auto received = std::make_shared<int>(0);
  signals.async_wait([work, received](const boost::system::error_code& ec, int number) {
    if (ec) return;
    *received = number;
    work.cancel();
  });
  std::exception_ptr failure;
  try {
    co_await work.join();
  } catch (const Cancelled&) {
    // Cancelled is swallowed only when a signal caused it.
    if (*received == 0) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  boost::system::error_code ignored;
  signals.cancel(ignored);
  if (failure) std::rethrow_exception(failure);
  co_return *received;
}

}  // namespace corvix::support::runtime
