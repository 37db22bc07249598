// A few threads for work that one thread would otherwise do one blocking
// system call at a time: the status of every file of a tree, the artifact
// files of a document. The kernel serves such calls from many threads at
// once; the caller keeps its results deterministic by letting each task
// write only its own slot and reading the slots, in its own order, after
// wait().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvix::support {

// The threads worth running for `limit` concurrent blocking calls on this
// machine: min(limit, hardware threads), at least 1.
std::size_t worker_count(std::size_t limit);

// A fixed number of threads working through tasks in the order they were
// submitted. Threads start with the first task, so a pool that is never
// given work costs nothing. submit() blocks while `queue_limit` tasks wait
// for a thread, which bounds what waiting tasks hold (open descriptors,
// buffers). Thread-safe for one submitting thread; tasks may run on any of
// the pool's threads, in any interleaving.
class WorkPool {
 public:
  // REQUIRES: threads >= 1, queue_limit >= 1.
  WorkPool(std::size_t threads, std::size_t queue_limit);
  // Waits for the submitted tasks (their exceptions are dropped), then ends
  // the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void submit(std::function<void()> task);

  // Returns once every task submitted so far has finished. When any of them
  // threw, rethrows the exception of the earliest submitted one (the same
  // one whatever the threads' timing) and forgets it.
  void wait();

 private:
  struct Queued {
    std::function<void()> task;
    std::size_t sequence;
  };
  void work();

  const std::size_t thread_limit_;
  const std::size_t queue_limit_;
  std::mutex mutex_;
  std::condition_variable work_ready_;   // a task waits or the pool stops
  std::condition_variable room_or_idle_;  // the queue shrank or a task ended
  std::deque<Queued> queue_;
  std::size_t submitted_ = 0;
  std::size_t finished_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::size_t failure_sequence_ = 0;
  std::vector<std::thread> threads_;
};

// Calls fn(slice, begin, end) for consecutive slices of [0, count),
// numbered from 0 in index order, on up to `threads` threads (the caller's
// among them), each slice at least `min_slice` long (there are at most
// `threads` slices), and returns when all have returned. Neighbouring
// indexes share a slice, so a slice can keep a cache or an output of its
// own. When calls threw, rethrows the exception of the slice with the
// lowest indexes.
void parallel_slices(std::size_t count, std::size_t threads, std::size_t min_slice,
                     const std::function<void(std::size_t slice, std::size_t begin, std::size_t end)>& fn);

}  // namespace corvix::support
