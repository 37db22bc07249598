#include "corvix/support/runtime/blocking_pool.h"

#include <algorithm>
#include <semaphore>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace corvix::support::runtime::detail {
namespace {

// The nice value of background threads: next to a thread of default
// priority that wants the CPU, one gets about a tenth of it.
constexpr int BACKGROUND_NICE = 10;

void lower_this_threads_priority() {
#if defined(__linux__)
  // Raising one's own nice value needs no privilege; should it fail, the
  // thread runs at the default priority.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BACKGROUND_NICE);
#endif
}

}  // namespace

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

void BlockingPool::post(std::function<void()> job, bool background) {
  Lane& lane = background ? background_ : requests_;
  Worker* waking = nullptr;
  {
    std::unique_lock<std::mutex> lock(lane.mutex);
    if (lane.stopping) {
      lock.unlock();
      return;  // `job` is destroyed here, unrun
    }
    lane.queue.push_back(std::move(job));
    if (!lane.idle.empty()) {
      waking = lane.idle.back();
      lane.idle.pop_back();
    } else if (lane.workers.size() < limit_) {
      // The new thread takes the job (or a later one) once this lock is
      // released. Should it fail to start, the job waits for a busy one;
      // with none running, nothing would ever take it, so the failure is
      // the caller's and the job goes back unrun.
      auto worker = std::make_unique<Worker>();
      try {
        worker->thread = std::thread([&lane, background, started = worker.get()] { work(lane, *started, background); });
      } catch (...) {
        if (!lane.workers.empty()) return;
        lane.queue.pop_back();
        throw;
      }
      lane.workers.push_back(std::move(worker));
    }
  }
  if (waking) waking->wake.release();
}

void BlockingPool::work(Lane& lane, Worker& worker, bool background) {
  if (background) lower_this_threads_priority();
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(lane.mutex);
      if (lane.stopping) return;
      if (!lane.queue.empty()) {
        job = std::move(lane.queue.front());
        lane.queue.pop_front();
      } else {
        lane.idle.push_back(&worker);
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

void BlockingPool::stop(Lane& lane) {
  std::deque<std::function<void()>> unrun;
  std::vector<Worker*> sleeping;
  {
    std::lock_guard<std::mutex> lock(lane.mutex);
    if (lane.stopping) return;
    lane.stopping = true;
    unrun.swap(lane.queue);
    // Only a listed thread sleeps without having been woken; the others
    // see `stopping` when their job ends.
    sleeping.swap(lane.idle);
  }
  for (Worker* worker : sleeping) worker->wake.release();
  for (auto& worker : lane.workers) worker->thread.join();
}

void BlockingPool::shutdown() {
  stop(requests_);
  stop(background_);
}

}  // namespace corvix::support::runtime::detail
