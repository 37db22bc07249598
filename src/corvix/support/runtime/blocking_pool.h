// Internal to the runtime: the pool of threads for blocking work, one per
// event loop, kept as a service of the loop's io_context so that any task
// of the loop finds it from its own executor.
//
// Handing work over never makes the handing thread wait for a pool thread:
// a condition variable's signal may (glibc's waits there until the threads
// it woke before have run), and on a busy machine the event loop stalled
// there for milliseconds, tens of them while a job kept the CPUs busy. Each
// thread sleeps on a semaphore of its own instead, which the giver raises.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvix::support::runtime::detail {

class BlockingPool : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  BlockingPool(boost::asio::execution_context& context, std::size_t threads);
  explicit BlockingPool(boost::asio::execution_context& context);
  ~BlockingPool() override;

  // Runs `job` on a thread of the pool, soon; a thread is started when none
  // is idle and fewer than the pool's number run. Safe from any thread.
  // After shutdown the job is destroyed unrun, as it is when the pool stops
  // before reaching it. `job` must not throw.
  void post(std::function<void()> job);

 private:
  struct Worker;
  void shutdown() override;
  void work(Worker& worker);

  std::mutex mutex_;
  const std::size_t limit_;
  std::deque<std::function<void()>> queue_;
  // Threads waiting for work, the most recently idle last: it is handed the
  // next job, with its caches (and its allocator arena) still warm.
  std::vector<Worker*> idle_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopping_ = false;
};

}  // namespace corvix::support::runtime::detail
