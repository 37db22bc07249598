#include "corvix/support/runtime/blocking_pool.h"

#include <algorithm>
#include <semaphore>

namespace corvix::support::runtime::detail {

struct BlockingPool::Worker {
  // Raised by whoever hands this thread work while it sleeps; raising never
  // waits.
  std::binary_semaphore wake{0};
  std::thread thread;
};

BlockingPool::BlockingPool(boost::asio::execution_context& context, std::size_t threads)
    : boost::asio::execution_context::service(context), limit_(std::max<std::size_t>(1, threads)) {}

BlockingPool::BlockingPool(boost::asio::execution_context& context)
    : BlockingPool(context, std::min<std::size_t>(32, std::thread::hardware_concurrency() + 4)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(std::function<void()> job) {
  Worker* waking = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
      lock.unlock();
      return;  // `job` is destroyed here, unrun
    }
    queue_.push_back(std::move(job));
    if (!idle_.empty()) {
      waking = idle_.back();
      idle_.pop_back();
    } else if (workers_.size() < limit_) {
      // The new thread takes the job (or a later one) once this lock is
      // released. Should it fail to start, the job waits for a busy one.
      auto worker = std::make_unique<Worker>();
      worker->thread = std::thread([this, started = worker.get()] { work(*started); });
      workers_.push_back(std::move(worker));
    }
  }
  if (waking) waking->wake.release();
}

void BlockingPool::work(Worker& worker) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      } else {
        idle_.push_back(&worker);
      }
    }
    if (job) {
      job();
      // Whatever the job held goes here, on this thread, not on the next
      // job's.
      job = nullptr;
    } else {
      worker.wake.acquire();
    }
  }
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> unrun;
  std::vector<Worker*> sleeping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    unrun.swap(queue_);
    // Only a listed thread sleeps without having been woken; the others
    // see `stopping_` when their job ends.
    sleeping.swap(idle_);
  }
  for (Worker* worker : sleeping) worker->wake.release();
  for (auto& worker : workers_) worker->thread.join();
}

}  // namespace corvix::support::runtime::detail
