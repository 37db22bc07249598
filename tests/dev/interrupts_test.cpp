// The real machine's interrupts: signals caught while a guard lives.
#include <signal.h>

#include <thread>

#include "dev_fixture.h"

namespace corvix::app::services::dev::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The guard from catch_interrupts is scoped: while it lives, a second call must throw
// std::logic_error, and the first signal raised is the one kept, so the later SIGINT leaves SIGHUP
// in place.
TEST(Interrupts, SignalsAreCaughtOnlyWhileTheGuardLives) {
  DevSystem system;
  EXPECT_EQ(system.interruption(), 0);
  {
    const auto guard = system.catch_interrupts();
    EXPECT_THROW(system.catch_interrupts(), std::logic_error);
    EXPECT_EQ(system.interruption(), 0);
    ::raise(SIGHUP);
    EXPECT_EQ(system.interruption(), SIGHUP);
    // The first one counts.
    ::raise(SIGINT);
    EXPECT_EQ(system.interruption(), SIGHUP);
  }
  // Once the guard is destroyed, the recorded signal reads zero again and SIGINT and SIGPIPE are
  // expected back at their default handlers.
  EXPECT_EQ(system.interruption(), 0);
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(Interrupts, ANewSignalCutsASleepShortButAnOldOneDoesNot) {
  DevSystem system;
  const auto guard = system.catch_interrupts();
  // Sends SIGTERM 50 ms into the 5 s sleep; finishing in under 2 s shows that the new signal cut
  // the sleep short.
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(::getpid(), SIGTERM);
  });
  auto start = Clock::now();
  system.sleep_for(std::chrono::seconds(5));
  sender.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(system.interruption(), SIGTERM);

  // Already interrupted: a sleep of the clean-up sleeps its whole time.
  start = Clock::now();
  system.sleep_for(std::chrono::milliseconds(100));
  // The 95 ms bound leaves slack for timer granularity.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(95));
}

TEST(Interrupts, ASecondGuardStartsFresh) {
  DevSystem system;
  {
    const auto guard = system.catch_interrupts();
    ::raise(SIGTERM);
  }
  const auto guard = system.catch_interrupts();
  EXPECT_EQ(system.interruption(), 0);
}

}  // namespace
}  // namespace corvix::app::services::dev::testing
