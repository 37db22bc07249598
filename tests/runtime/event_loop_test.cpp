#include "corvix/support/runtime/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvix::support::runtime {
namespace {

using namespace std::chrono_literals;

Task<int> answer() { co_return 42; }

Task<int> fails() {
  co_await yield_now();
  throw std::runtime_error("broken");
}

TEST(EventLoop, RunReturnsTheResultOrRethrows) {
  EventLoop loop;
  EXPECT_EQ(loop.run(answer()), 42);
  EXPECT_THROW(loop.run(fails()), std::runtime_error);
}

TEST(EventLoop, TasksRunOnTheOneLoopThread) {
  EventLoop loop;
  auto where = []() -> Task<std::thread::id> {
    co_await sleep_for(1ms);
    co_return std::this_thread::get_id();
  };
  auto a = loop.spawn(where());
  auto b = loop.spawn(where());
  const auto first = a.wait();
  EXPECT_EQ(first, b.wait());
  EXPECT_NE(first, std::this_thread::get_id());
}

TEST(EventLoop, BlockingOnTheLoopThreadIsRefused) {
  EventLoop loop;
  auto nested = [&]() -> Task<std::string> {
    try {
      loop.run(answer());
    } catch (const std::logic_error& e) {
      co_return "refused";
    }
    co_return "ran";
  };
  EXPECT_EQ(loop.run(nested()), "refused");
}

TEST(EventLoop, SpawnInsideATaskStartsOnTheSameLoop) {
  EventLoop loop;
  auto parent = []() -> Task<int> {
    auto child = spawn(answer());
    co_return co_await child.join() + 1;
  };
  EXPECT_EQ(loop.run(parent()), 43);
  EXPECT_THROW(spawn(answer()), std::logic_error);
}

TEST(Cancellation, EndsTheCurrentAwaitWithCancelled) {
  EventLoop loop;
  std::atomic<bool> reached_end{false};
  auto sleeper = [&]() -> Task<void> {
    co_await sleep_for(1h);
    reached_end = true;
  };
  auto handle = loop.spawn(sleeper());
  handle.cancel();
  EXPECT_THROW(handle.wait(), Cancelled);
  EXPECT_TRUE(handle.done());
  EXPECT_FALSE(reached_end);
}

TEST(Cancellation, PassesGuardsForOrdinaryErrorsAndAllowsAwaitedCleanUp) {
  EventLoop loop;
  std::vector<std::string> events;
  auto worker = [&]() -> Task<void> {
    std::exception_ptr failure;
    try {
      co_await sleep_for(1h);
    } catch (const std::exception&) {
      events.push_back("ordinary error");
    } catch (...) {
      failure = std::current_exception();
    }
    // Clean-up after cancellation may await: the task was told once.
    co_await sleep_for(1ms);
    events.push_back("cleaned up");
    if (failure) std::rethrow_exception(failure);
  };
  auto handle = loop.spawn(worker());
  loop.run([]() -> Task<void> { co_await sleep_for(5ms); }());
  handle.cancel();
  EXPECT_THROW(handle.wait(), Cancelled);
  EXPECT_EQ(events, (std::vector<std::string>{"cleaned up"}));
}

TEST(Cancellation, BeforeTheStartTheBodyNeverRuns) {
  EventLoop loop;
  std::atomic<bool> ran{false};
  auto body = [&]() -> Task<void> {
    ran = true;
    co_return;
  };
  // From the loop thread the spawned task cannot start before cancel().
  auto outcome = loop.run([&]() -> Task<bool> {
    auto handle = spawn(body());
    handle.cancel();
    try {
      co_await handle.join();
    } catch (const Cancelled&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(outcome);
  EXPECT_FALSE(ran);
}

TEST(Cancellation, OfAJoinerLeavesTheJoinedTaskRunning) {
  EventLoop loop;
  auto slow = loop.spawn([]() -> Task<int> {
    co_await sleep_for(30ms);
    co_return 7;
  }());
  auto joiner = loop.spawn([](TaskHandle<int> h) -> Task<int> { co_return co_await h.join(); }(slow));
  joiner.cancel();
  EXPECT_THROW(joiner.wait(), Cancelled);
  EXPECT_EQ(slow.wait(), 7);
}

TEST(Cancellation, IsDeliveredOnceAndACancelledTaskMayCarryOn) {
  EventLoop loop;
  auto stubborn = [&]() -> Task<int> {
    int told = 0;
    for (int i = 0; i < 3; ++i) {
      try {
        co_await sleep_for(1h);
      } catch (const Cancelled&) {
        ++told;
      }
    }
    co_return told;
  };
  auto handle = loop.spawn(stubborn());
  for (int i = 0; i < 3; ++i) {
    loop.run(sleep_for(2ms));
    handle.cancel();
  }
  EXPECT_EQ(handle.wait(), 3);
}

TEST(RunBlocking, RunsOffTheLoopAndKeepsTheLoopAnswering) {
  EventLoop loop;
  std::promise<void> release;
  auto released = release.get_future().share();
  // A coroutine lambda's captures live in the closure: keep it alive.
  auto wait_for_release = [&]() -> Task<std::thread::id> {
    co_return co_await run_blocking([&] {
      released.wait();
      return std::this_thread::get_id();
    });
  };
  auto blocked = loop.spawn(wait_for_release());
  // The loop still runs other tasks while the blocking work waits.
  const auto loop_thread = loop.run([]() -> Task<std::thread::id> {
    co_await sleep_for(2ms);
    co_return std::this_thread::get_id();
  }());
  release.set_value();
  const auto worker_thread = blocked.wait();
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_NE(worker_thread, std::this_thread::get_id());
}

TEST(RunBlocking, RethrowsWhatTheWorkThrew) {
  EventLoop loop;
  auto task = []() -> Task<void> { co_await run_blocking([] { throw std::invalid_argument("bad input"); }); };
  EXPECT_THROW(loop.run(task()), std::invalid_argument);
}

TEST(RunBlocking, ACancelledCallerResumesWhenTheWorkHasEnded) {
  EventLoop loop;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> work_finished{false};
  std::atomic<bool> finished_before_resume{false};
  auto call = [&]() -> Task<void> {
    try {
      co_await run_blocking([&] {
        started.set_value();
        released.wait();
        work_finished = true;
      });
    } catch (const Cancelled&) {
      finished_before_resume = work_finished.load();
      throw;
    }
  };
  auto caller = loop.spawn(call());
  started.get_future().wait();
  caller.cancel();
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(caller.done());
  release.set_value();
  EXPECT_THROW(caller.wait(), Cancelled);
  EXPECT_TRUE(finished_before_resume);
}

TEST(EventLoop, ShuttingDownCancelsLiveTasksAndWaitsForTheirCleanUp) {
  std::atomic<int> cleaned{0};
  std::vector<TaskHandle<void>> handles;
  auto worker = [&]() -> Task<void> {
    std::exception_ptr failure;
    try {
      co_await sleep_for(1h);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await run_blocking([] { std::this_thread::sleep_for(1ms); });
    ++cleaned;
    std::rethrow_exception(failure);
  };
  {
    EventLoop loop;
    for (int i = 0; i < 5; ++i) handles.push_back(loop.spawn(worker()));
    loop.run(sleep_for(1ms));
  }
  EXPECT_EQ(cleaned, 5);
  for (auto& handle : handles) EXPECT_THROW(handle.wait(), Cancelled);
}

}  // namespace
}  // namespace corvix::support::runtime
