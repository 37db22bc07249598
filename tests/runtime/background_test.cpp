// Background work: the blocking steps of a large job run on threads that
// yield the CPU to the loop and to the blocking work of requests.
#include "corvix/support/runtime/background.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "corvix/support/runtime/event_loop.h"

namespace corvix::support::runtime {
namespace {

int this_threads_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

Task<std::pair<int, int>> nice_of_request_and_background_work() {
  const int request = co_await run_blocking(this_threads_nice);
  const ContextToken token = background_work().set(true);
  const int background = co_await run_blocking(this_threads_nice);
  background_work().reset(token);
  co_return std::pair{request, background};
}

TEST(BackgroundWork, RunsAtALowerPriorityThanRequestsWork) {
  EventLoop loop;
  const auto [request, background] = loop.run(nice_of_request_and_background_work());
  EXPECT_EQ(request, this_threads_nice());
  EXPECT_GT(background, request);
  // The one-step form goes the same way.
  auto step = []() -> Task<int> { co_return co_await run_in_background(this_threads_nice); };
  EXPECT_EQ(loop.run(step()), background);
}

TEST(BackgroundWork, TheCallersSettingComesBackHoweverTheWorkEnds) {
  EventLoop loop;
  auto failing = []() -> Task<int> {
    const int nice = co_await run_blocking(this_threads_nice);
    throw std::runtime_error("failed at nice " + std::to_string(nice));
  };
  auto setting_after_failure = [&]() -> Task<bool> {
    try {
      co_await as_background_work(failing());
    } catch (const std::runtime_error& error) {
      // It ran as background work, at another priority than this thread's.
      EXPECT_NE(std::string(error.what()), "failed at nice " + std::to_string(this_threads_nice()));
    }
    co_return background_work().get().value_or(false);
  };
  EXPECT_FALSE(loop.run(setting_after_failure()));
}

}  // namespace
}  // namespace corvix::support::runtime
