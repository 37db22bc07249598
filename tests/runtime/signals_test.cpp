// Stopping a task on SIGINT or SIGTERM.
#include <gtest/gtest.h>

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <thread>

#include "corvix/support/runtime/event_loop.h"
#include "corvix/support/runtime/signals.h"

namespace corvix::support::runtime {
namespace {

using namespace std::chrono_literals;

Task<void> sleep_long() { co_await sleep_for(60s); }
Task<void> quick() { co_return; }

Task<int> join_sleeper() {
  auto work = spawn(sleep_long());
  co_return co_await join_until_signal(work);
}

Task<int> join_quick() {
  auto work = spawn(quick());
  co_return co_await join_until_signal(work);
}

TEST(JoinUntilSignal, CancelsTheTaskOnASignalAndReturnsItsNumber) {
  EventLoop loop;
  // Keeps both signals caught for the whole test, so one raised before the
  // joiner listens does no harm: it is raised again until the joiner ends.
  boost::asio::signal_set keep_caught(loop.executor(), SIGINT, SIGTERM);
  for (const int number : {SIGTERM, SIGINT}) {
    auto joined = loop.spawn(join_sleeper());
    while (!joined.done()) {
      std::raise(number);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(joined.wait(), number);
  }
  EXPECT_EQ(loop.run(join_quick()), 0);
}

}  // namespace
}  // namespace corvix::support::runtime
