#include "corvix/support/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvix::support {
namespace {

TEST(WorkPool, RunsEveryTaskAndWaitsForThem) {
  std::vector<int> slots(1000, 0);
  WorkPool pool(4, 8);
  for (std::size_t i = 0; i < slots.size(); ++i) pool.submit([&slots, i] { slots[i] = static_cast<int>(i) + 1; });
  pool.wait();
  for (std::size_t i = 0; i < slots.size(); ++i) ASSERT_EQ(slots[i], static_cast<int>(i) + 1);
}

// submit() waits while the queue is full: no more than queue_limit tasks
// wait and no more than `threads` run at any moment.
TEST(WorkPool, HoldsAtMostTheQueueLimitWaiting) {
  std::atomic<int> submitted{0}, started{0}, running{0}, most_running{0};
  std::atomic<int> most_ahead{0};
  {
    WorkPool pool(2, 3);
    for (int i = 0; i < 60; ++i) {
      ++submitted;
      most_ahead = std::max(most_ahead.load(), submitted.load() - started.load());
      pool.submit([&] {
        ++started;
        const int now = ++running;
        int seen = most_running.load();
        while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --running;
      });
    }
  }  // the destructor waits for them
  EXPECT_EQ(started, 60);
  EXPECT_LE(most_running, 2);
  // Waiting ones, the one being handed over and the two running.
  EXPECT_LE(most_ahead, 3 + 1 + 2);
}

// Whatever the timing, the failure reported is the earliest submitted one.
TEST(WorkPool, WaitRethrowsTheEarliestSubmittedFailure) {
  for (int round = 0; round < 20; ++round) {
    WorkPool pool(4, 4);
    for (int i = 0; i < 40; ++i) {
      pool.submit([i] {
        // Later tasks fail sooner.
        std::this_thread::sleep_for(std::chrono::microseconds(40 * (40 - i)));
        if (i == 7 || i == 12 || i == 30) throw std::runtime_error("task " + std::to_string(i));
      });
    }
    try {
      pool.wait();
      FAIL() << "no failure reported";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "task 7");
    }
    pool.wait();  // reported once
  }
}

TEST(ParallelSlices, CoversEveryIndexOnceInNumberedSlices) {
  for (std::size_t count : {0u, 1u, 5u, 1000u, 1001u}) {
    std::vector<int> hits(count, 0);
    std::vector<std::pair<std::size_t, std::size_t>> bounds(4, {0, 0});
    parallel_slices(count, 4, 100, [&](std::size_t slice, std::size_t begin, std::size_t end) {
      bounds[slice] = {begin, end};
      for (std::size_t i = begin; i < end; ++i) ++hits[i];
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i], 1) << count << " at " << i;
    // Slices follow each other in index order.
    std::size_t next = 0;
    for (const auto& [begin, end] : bounds) {
      if (begin == end) continue;
      EXPECT_EQ(begin, next);
      next = end;
    }
    EXPECT_EQ(next, count);
  }
}

TEST(ParallelSlices, RethrowsTheFailureOfTheLowestSlice) {
  try {
    parallel_slices(400, 4, 10, [](std::size_t slice, std::size_t, std::size_t) {
      if (slice >= 1) throw std::runtime_error("slice " + std::to_string(slice));
    });
    FAIL() << "no failure reported";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "slice 1");
  }
}

}  // namespace
}  // namespace corvix::support
