// Internal to the runtime: what an EventLoop owns, and the per-task state
// behind a TaskHandle.
#pragma once

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "corvix/support/runtime/event_loop.h"

namespace corvix::support::runtime::detail {

class LoopCore {
 public:
  LoopCore(EventLoop* owner, const EventLoopOptions& options);
  // Cancels the live tasks, waits for them, stops the thread.
  ~LoopCore();

  EventLoop* const owner;
  boost::asio::io_context io;

  // Live tasks, so that shutting down can cancel them and wait for them.
  void add_live(const std::shared_ptr<TaskStateBase>& state);
  void remove_live(TaskStateBase* state);
  bool closing() const;

 private:
  void run_thread();

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<TaskStateBase*, std::weak_ptr<TaskStateBase>> live_;
  bool closing_ = false;
  std::thread thread_;
};

struct TaskStateBase::Impl {
  // Both outlive the task, not its handles: use them only while not done.
  LoopCore* loop = nullptr;
  EventLoop* owner = nullptr;
  // Set at once by cancel(), so that a task cancelled before it started
  // never runs its body.
  std::atomic<bool> cancel_requested{false};
  // Touched on the loop thread only.
  boost::asio::cancellation_signal signal;
  // Tasks awaiting join(); `resume` posts the awaiting task's resumption.
  struct Waiter {
    std::uint64_t id;
    std::function<void()> resume;
  };
  std::vector<Waiter> waiters;
  std::uint64_t next_waiter = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;
};

}  // namespace corvix::support::runtime::detail
