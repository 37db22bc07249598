/*
 * Runs tasks on a set of threads that grows with submissions, and splits index ranges over
 * threads. WorkPool's submit, wait, work and destructor share one mutex. It guards the queue, the
 * submitted_ and finished_ counters, stopping_ and the earliest failure. work_ready_ wakes
 * workers, and room_or_idle_ wakes a blocked submitter, wait() or the destructor. parallel_slices
 * does not use the pool; it starts its own threads on each call.
 */
#include "corvix/support/work_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace corvix::support {

std::size_t worker_count(std::size_t limit) {
  const std::size_t hardware = std::thread::hardware_concurrency();
  // Example: limit 8 on 4 hardware threads gives 4. An unknown hardware count (0) counts as 1, and
  // limit 0 still gives 1.
  return std::max<std::size_t>(1, std::min(limit, hardware == 0 ? 1 : hardware));
}

WorkPool::WorkPool(std::size_t threads, std::size_t queue_limit)
    : thread_limit_(std::max<std::size_t>(1, threads)), queue_limit_(std::max<std::size_t>(1, queue_limit)) {}

WorkPool::~WorkPool() {
  std::unique_lock lock(mutex_);
  // Waits until finished_ catches up with submitted_, so the joins below only wait for idle
  // workers to see stopping_.
  room_or_idle_.wait(lock, [&] { return finished_ == submitted_; });
  stopping_ = true;
  lock.unlock();
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  // One thread starts per submit until thread_limit_ threads exist. The system_error reaches the
  // caller only when no thread has ever started.
  if (threads_.size() < thread_limit_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to be had: the ones already running carry on alone.
      if (threads_.empty()) throw;
    }
  }
  room_or_idle_.wait(lock, [&] { return queue_.size() < queue_limit_; });
  // Sequence numbers follow submission order; work() compares them to keep the earliest failure.
  queue_.push_back({std::move(task), submitted_++});
  lock.unlock();
  work_ready_.notify_one();
}

void WorkPool::wait() {
  std::unique_lock lock(mutex_);
  room_or_idle_.wait(lock, [&] { return finished_ == submitted_; });
  if (failure_) {
    std::exception_ptr failure = std::exchange(failure_, nullptr);
    std::rethrow_exception(failure);
  }
}

void WorkPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Woken by submit's notify_one or by the destructor's notify_all. The queue is drained before
    // stopping_ ends the loop.
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // The pop made room, so a submitter blocked on a full queue can continue while this task runs
    // unlocked.
    room_or_idle_.notify_all();
    std::exception_ptr failure;
    try {
      next.task();
    } catch (...) {
      failure = std::current_exception();
    }
    next.task = nullptr;  // whatever the task holds goes before it counts as finished
    lock.lock();
    // Keeps the failure with the lowest sequence, so the result does not depend on which thread
    // finishes first.
    if (failure && (!failure_ || next.sequence < failure_sequence_)) {
      failure_ = failure;
      failure_sequence_ = next.sequence;
    }
    ++finished_;
    room_or_idle_.notify_all();
  }
}

void parallel_slices(std::size_t count, std::size_t threads, std::size_t min_slice,
                     const std::function<void(std::size_t slice, std::size_t begin, std::size_t end)>& fn) {
  if (count == 0) return;
  min_slice = std::max<std::size_t>(1, min_slice);
  // The slice count is min(threads, ceil(count / min_slice)), and at least 1. A single slice runs
  // on the caller's thread without starting any thread.
  const std::size_t slices = std::max<std::size_t>(1, std::min(threads, (count + min_slice - 1) / min_slice));
  if (slices == 1) {
    fn(0, 0, count);
    return;
  }
  std::vector<std::exception_ptr> failures(slices);
  auto run = [&](std::size_t slice) {
    // Integer boundaries spread the remainder: count 10 in 3 slices gives [0,3), [3,6) and [6,10).
    const std::size_t begin = count * slice / slices;
    const std::size_t end = count * (slice + 1) / slices;
    try {
      fn(slice, begin, end);
    } catch (...) {
      failures[slice] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(slices - 1);
  // When a thread cannot start, that slice and every later one run on the caller, one after
  // another, after slice 0.
  std::size_t inline_from = slices;  // slices no thread could be started for
  for (std::size_t slice = 1; slice < slices; ++slice) {
    try {
      helpers.emplace_back(run, slice);
    } catch (const std::system_error&) {
      inline_from = slice;
      break;
    }
  }
  run(0);
  for (std::size_t slice = inline_from; slice < slices; ++slice) run(slice);
  for (std::thread& helper : helpers) helper.join();
  // Failures are checked in slice order, so the exception from the lowest slice wins.
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvix::support
