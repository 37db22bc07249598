/*
 * Tests of ContextVar check how a variable's value travels between contexts. Tasks interleaved on
 * one EventLoop keep their own values, and a spawned task starts with a copy of its parent's
 * values. A directly awaited coroutine shares its caller's context. run_blocking work sees the
 * caller's values, but its own changes do not come back, and a plain thread starts with nothing
 * set. A token from set must be reset once, on the same variable and in the context that made it.
 * The two variables are globals shared by every test, so the tests reset on the test thread what
 * they set there.
 */
#include "corvix/support/runtime/context_var.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvix/support/runtime/event_loop.h"

namespace corvix::support::runtime {
namespace {

using namespace std::chrono_literals;

ContextVar<std::string> request_id("request_id");
ContextVar<int> depth("depth", 0);

TEST(ContextVar, TwoInterleavedTasksKeepTheirOwnValues) {
  EventLoop loop;
  std::vector<std::string> trace;
  auto request = [&](std::string id) -> Task<void> {
    auto token = request_id.set(id);
    for (int step = 0; step < 3; ++step) {
      co_await yield_now();  // lets the other task run and set its value
      trace.push_back(id + "=" + request_id.get().value_or("-"));
    }
    request_id.reset(token);
    trace.push_back(id + " after reset=" + request_id.get().value_or("-"));
  };
  loop.run([&]() -> Task<void> {
    auto a = spawn(request("a"));
    auto b = spawn(request("b"));
    co_await a.join();
    co_await b.join();
  }());
  // Each task resumes after the other's yield, so the values alternate. After a's third step, a
  // resets without yielding, so its reset line comes before b's last step; "-" shows both tasks
  // began with request_id unset.
  EXPECT_EQ(trace,
            (std::vector<std::string>{"a=a", "b=b", "a=a", "b=b", "a=a", "a after reset=-", "b=b", "b after reset=-"}));
}

TEST(ContextVar, BlockingWorkSeesTheCallersValuesAndKeepsItsOwnChanges) {
  EventLoop loop;
  auto task = []() -> Task<std::vector<std::string>> {
    auto token = request_id.set("outer");
    std::vector<std::string> seen;
    seen.push_back(co_await run_blocking([] {
      const std::string inside = request_id.get().value_or("-");
      request_id.set("changed inside");
      return inside;
    }));
    seen.push_back(request_id.get().value_or("-"));
    request_id.reset(token);
    co_return seen;
  };
  EXPECT_EQ(loop.run(task()), (std::vector<std::string>{"outer", "outer"}));
}

TEST(ContextVar, ResetRestoresTheOuterValue) {
  EventLoop loop;
  auto task = []() -> Task<std::vector<int>> {
    std::vector<int> seen{depth.get().value()};
    auto outer = depth.set(1);
    auto inner = depth.set(2);
    seen.push_back(depth.get().value());
    depth.reset(inner);
    seen.push_back(depth.get().value());
    co_await sleep_for(1ms);
    seen.push_back(depth.get().value());
    depth.reset(outer);
    seen.push_back(depth.get().value());
    co_return seen;
  };
  // 0 is the default, 2 the inner set, 1 after resetting inner, still 1 across a sleep on the
  // loop, and 0 after resetting outer.
  EXPECT_EQ(loop.run(task()), (std::vector<int>{0, 2, 1, 1, 0}));
}

TEST(ContextVar, ASpawnedTaskStartsWithACopy) {
  EventLoop loop;
  auto parent = []() -> Task<std::vector<std::string>> {
    auto token = request_id.set("parent");
    auto child = spawn([]() -> Task<std::string> {
      std::string seen = request_id.get().value_or("-");
      request_id.set(std::string("child"));
      co_await sleep_for(2ms);
      co_return seen + "/" + request_id.get().value_or("-");
    }());
    co_await yield_now();
    request_id.set(std::string("parent again"));
    std::vector<std::string> result;
    result.push_back(co_await child.join());
    result.push_back(request_id.get().value_or("-"));
    request_id.reset(token);
    co_return result;
  };
  // The child copied "parent" when spawned; its own "child" and the parent's later "parent again"
  // never reach each other.
  EXPECT_EQ(loop.run(parent()), (std::vector<std::string>{"parent/child", "parent again"}));
}

TEST(ContextVar, AwaitingACoroutineDirectlySharesTheContext) {
  EventLoop loop;
  auto inner = []() -> Task<void> {
    request_id.set(std::string("set by inner"));
    co_return;
  };
  auto outer = [&]() -> Task<std::string> {
    co_await inner();
    co_return request_id.get().value_or("-");
  };
  // No reset runs in inner, yet the value survives its return, because inner runs in outer's
  // context rather than a copy.
  EXPECT_EQ(loop.run(outer()), "set by inner");
}

TEST(ContextVar, TheLoopStartsTasksWithTheCallersValues) {
  EventLoop loop;
  auto token = request_id.set("from the test thread");
  auto read = []() -> Task<std::string> { co_return request_id.get().value_or("-"); };
  EXPECT_EQ(loop.run(read()), "from the test thread");
  request_id.reset(token);
  // After the loop returns, resetting the test thread's token leaves request_id unset again, as
  // later tests expect.
  EXPECT_EQ(request_id.get(), std::nullopt);
}

TEST(ContextVar, TokensAreUsedOnceInTheContextThatMadeThem) {
  auto token = request_id.set("x");
  std::string from_other_thread;
  std::thread([&] {
    try {
      request_id.reset(token);
    } catch (const std::logic_error& e) {
      from_other_thread = e.what();
    }
  }).join();
  // A reset from another thread fails with a logic_error whose message mentions "another context".
  EXPECT_NE(from_other_thread.find("another context"), std::string::npos) << from_other_thread;
  // A token made by request_id is refused by depth.
  EXPECT_THROW(depth.reset(token), std::logic_error);
  request_id.reset(token);
  // A second reset with an already used token throws.
  EXPECT_THROW(request_id.reset(token), std::logic_error);
  // A default-constructed token belongs to no set call and is refused.
  EXPECT_THROW(request_id.reset(ContextToken{}), std::logic_error);
  EXPECT_EQ(request_id.get(), std::nullopt);
}

TEST(ContextVar, ASharedValueIsCurrentInEveryTaskThatSetItAndResetsAsAnyOther) {
  EventLoop loop;
  const auto shared = std::make_shared<const std::string>("same for all");
  std::vector<std::string> trace;
  auto request = [&](std::string id) -> Task<void> {
    auto outer = request_id.set(id);
    auto token = request_id.set_shared(shared);
    co_await yield_now();
    std::string seen = request_id.get().value_or("-");
    seen += " (copy)";  // a reader's copy, never the shared value
    trace.push_back(id + ":" + seen);
    request_id.reset(token);
    trace.push_back(id + " after reset=" + request_id.get().value_or("-"));
    request_id.reset(outer);
  };
  loop.run([&]() -> Task<void> {
    auto a = spawn(request("a"));
    auto b = spawn(request("b"));
    co_await a.join();
    co_await b.join();
  }());
  // Resetting the shared token brings back each task's own id, just as a plain set would.
  EXPECT_EQ(trace, (std::vector<std::string>{"a:same for all (copy)", "a after reset=a", "b:same for all (copy)",
                                             "b after reset=b"}));
  EXPECT_EQ(*shared, "same for all");
}

TEST(ContextVar, PlainThreadsHaveTheirOwnValues) {
  auto token = request_id.set("main");
  std::string seen;
  std::thread([&] {
    seen = request_id.get().value_or("-");
    request_id.set("thread");
  }).join();
  // The new thread sees nothing set, and its own set stays on that thread without touching "main".
  EXPECT_EQ(seen, "-");
  EXPECT_EQ(request_id.get(), "main");
  request_id.reset(token);
}

}  // namespace
}  // namespace corvix::support::runtime
