// Internal to the runtime: the pool of threads for blocking work, one per
// event loop, kept as a service of the loop's io_context so that any task
// of the loop finds it from its own executor.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

namespace corvix::support::runtime::detail {

class BlockingPool : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  BlockingPool(boost::asio::execution_context& context, std::size_t threads);
  explicit BlockingPool(boost::asio::execution_context& context);

  // The pool, started on first use.
  boost::asio::thread_pool& pool();

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::size_t threads_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace corvix::support::runtime::detail
