// Internal to the runtime: the pool of threads for blocking work, one per
// event loop, kept as a service of the loop's io_context so that any task
// of the loop finds it from its own executor.
//
// Handing work over never makes the handing thread wait for a pool thread:
// a condition variable's signal may (glibc's waits there until the threads
// it woke before have run), and on a busy machine the event loop stalled
// there for milliseconds, tens of them while a job kept the CPUs busy. Each
// thread sleeps on a semaphore of its own instead, which the giver raises.
//
// Two lanes of threads, each with its own queue and lock: the work of
// requests, and background work (the steps of a large job, see
// background.h), whose threads run at a lower CPU priority, so that on a
// machine with few CPUs a job takes what the loop and the requests leave.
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

  // `threads` per lane.
  BlockingPool(boost::asio::execution_context& context, std::size_t threads);
  explicit BlockingPool(boost::asio::execution_context& context);
  ~BlockingPool() override;

  // Runs `job` on a thread of the lane, soon; a thread is started when none
  // is idle and fewer than the lane's number run. Safe from any thread.
  // After shutdown the job is destroyed unrun, as it is when the pool stops
  // before reaching it. `job` must not throw.
  void post(std::function<void()> job, bool background = false);

 private:
  struct Worker;
  struct Lane {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    // Threads waiting for work, the most recently idle last: it is handed
    // the next job, with its caches (and its allocator arena) still warm.
    std::vector<Worker*> idle;
    std::vector<std::unique_ptr<Worker>> workers;
    bool stopping = false;
  };
  void shutdown() override;
  static void stop(Lane& lane);
  static void work(Lane& lane, Worker& worker, bool background);

  const std::size_t limit_;
  Lane requests_;
  Lane background_;
};

}  // namespace corvix::support::runtime::detail
