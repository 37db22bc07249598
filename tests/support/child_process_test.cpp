/*
 * Exercises ChildProcess, which starts a program from an options struct (argv, cwd, env,
 * stdout_fd, new_session). Afterwards it reports on the program through wait, poll and wait_for,
 * can signal it or its group, and kills and reaps the group when a running handle is destroyed. An
 * exit code comes back as itself, and a death by signal as the negated signal number. Several
 * tests have shell children write ids into files under a TempDir and read them with wait_for_line,
 * because the child runs at the same time as the test.
 */
#include "corvix/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/fixtures.h"

namespace corvix::support {
namespace {

using namespace std::chrono_literals;
using corvix::testing::process_alive;
using corvix::testing::process_gone_soon;
using corvix::testing::wait_for_line;
using corvix::testing::read_file;
using corvix::testing::TempDir;

TEST(ChildProcess, ReportsTheExitStatusOnceAndForAll) {
  ChildProcess quick({.argv = {"/bin/sh", "-c", "exit 7"}});
  EXPECT_EQ(quick.wait(), 7);
  // After wait has reaped the child, poll and a zero-length wait_for still return the same status.
  EXPECT_EQ(quick.poll(), 7);
  EXPECT_EQ(quick.wait_for(0s), 7);
}

TEST(ChildProcess, PollNeverBlocksAndWaitForGivesUpInTime) {
  ChildProcess child({.argv = {"/bin/sleep", "5"}});
  // poll gives an empty result while sleep runs. The 2s bound allows for a loaded machine but
  // still catches a wait_for that blocked until the 5s child ended.
  EXPECT_FALSE(child.poll());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.wait_for(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  child.kill();
  // A child killed by SIGKILL reads as -SIGKILL.
  EXPECT_EQ(child.wait(), -SIGKILL);
}

TEST(ChildProcess, ASignalEndingTheChildIsMinusItsNumber) {
  // The shell sends TERM to itself, so its status is -15.
  ChildProcess child({.argv = {"/bin/sh", "-c", "kill -TERM $$"}});
  EXPECT_EQ(child.wait(), -15);
}

TEST(ChildProcess, ANewSessionLeadsItsOwnGroupOtherwiseTheCallersGroupIsShared) {
  TempDir dir;
  // ps prints the shell's session id and then its group id; as leader of a new session, both equal
  // the shell's own pid.
  ChildProcess leader({.argv = {"/bin/sh", "-c", "ps -o sid= -o pgid= -p $$ > " + (dir / "ids").string() + "; sleep 5"},
                       .new_session = true});
  const std::string own = std::to_string(leader.pid());
  const std::string ids = wait_for_line(dir / "ids");
  // The pid must be the first non-blank text (the session id) and must appear a second time
  // further along the line (the group id).
  EXPECT_EQ(ids.find_first_not_of(' '), ids.find(own));
  EXPECT_NE(ids.rfind(own), ids.find(own)) << ids;
  EXPECT_TRUE(leader.leads_group());

  ChildProcess member({.argv = {"/bin/sh", "-c", "ps -o pgid= -p $$ > " + (dir / "group").string()}});
  member.wait();
  // Without new_session the child stays in the test process's own group.
  EXPECT_EQ(std::stol(read_file(dir / "group")), static_cast<long>(::getpgrp()));
  EXPECT_FALSE(member.leads_group());
}

TEST(ChildProcess, GivesTheChildItsDirectoryEnvironmentAndStreams) {
  TempDir dir;
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The plain name sh is resolved through the PATH in the supplied Environment.
  ChildProcess child({.argv = {"sh", "-c", "pwd; printf '%s\\n' \"$ONLY\""},
                      .cwd = dir.path().string(),
                      .env = Environment{{"ONLY", "value"}, {"PATH", "/usr/bin:/bin"}},
                      .stdout_fd = out});
  EXPECT_EQ(child.wait(), 0);
  ::close(out);
  // The first line shows that cwd took effect, and the second shows that ONLY reached the child;
  // both arrive through stdout_fd.
  EXPECT_EQ(read_file(dir / "out"), dir.path().string() + "\nvalue\n");
}

TEST(ChildProcess, StartFailuresCarryErrno) {
  TempDir dir;
  try {
    // Each start failure comes out of the constructor as a SpawnError carrying ENOENT: a missing
    // program file, a missing working directory, and a bare name not found on the given PATH.
    ChildProcess child({.argv = {(dir / "missing").string()}});
    FAIL() << "started";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  try {
    ChildProcess child({.argv = {"/bin/true"}, .cwd = (dir / "nowhere").string()});
    FAIL() << "started";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  try {
    ChildProcess child({.argv = {"no-such-program-anywhere"}, .env = Environment{{"PATH", dir.path().string()}}});
    FAIL() << "started";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(ChildProcess, TheGroupCanBeSignalledAfterItsLeaderEnded) {
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  // The shell starts a sleep in the background, records its pid and exits at once, so the group
  // outlives its leader.
  ChildProcess leader({.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file.string() + "; exit 0"},
                       .new_session = true});
  EXPECT_EQ(leader.wait(), 0);
  const int grandchild = std::stoi(wait_for_line(pid_file));
  // The group id equals the leader's pid, so the group can still be probed after the leader has
  // been reaped.
  EXPECT_TRUE(process_group_alive(leader.pid()));
  // A reaped leader is never signalled: its id may be another process's now.
  EXPECT_EQ(leader.signal(SIGTERM), std::make_error_code(std::errc::no_such_process));
  // signal_group returns an error code, so false here means the group signal was sent without
  // error.
  EXPECT_FALSE(leader.signal_group(SIGKILL));
  EXPECT_TRUE(process_gone_soon(grandchild));
  // Polls for up to about one second until the group is empty.
  for (int i = 0; i < 100 && process_group_alive(leader.pid()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_group_alive(leader.pid()));
}

TEST(ChildProcess, DroppingARunningHandleKillsItsGroupAndReapsIt) {
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  pid_t leader_pid = 0;
  int grandchild = 0;
  {
    // The shell waits on its sleep, so both are still running when the handle leaves scope at the
    // closing brace.
    ChildProcess leader({.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait"},
                         .new_session = true});
    leader_pid = leader.pid();
    grandchild = std::stoi(wait_for_line(pid_file));
  }
  EXPECT_FALSE(process_alive(leader_pid));
  EXPECT_TRUE(process_gone_soon(grandchild));
  // Reaped: the id is no child of ours any more.
  EXPECT_EQ(::waitpid(leader_pid, nullptr, WNOHANG), -1);
}

TEST(ChildProcess, ChildrenStartWithSigpipeAtItsDefaultWhateverTheOwnerIgnores) {
  // SIGPIPE is ignored only around the constructor, and the old disposition is restored before
  // waiting.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  ChildProcess child(
      {.argv = {"/bin/sh", "-c", "ign=$(grep SigIgn /proc/$$/status | cut -f2); [ $(( 0x$ign & 0x1000 )) -eq 0 ]"}});
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace corvix::support
