#include "corvix/support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "testing/fixtures.h"

namespace corvix::support {
namespace {

using namespace std::chrono_literals;
using corvix::testing::TempDir;
using corvix::testing::write_script;

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
  auto r = run_process({.argv = {"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(RunProcess, ChildKilledBySignalReportsMinusTheSignal) {
  auto r = run_process({.argv = {"/bin/sh", "-c", "kill -TERM $$"}});
  EXPECT_EQ(r.exit_code, -15);
}

TEST(RunProcess, GivesTheChildExactlyTheEnvironmentAndDirectory) {
  TempDir dir;
  auto r = run_process({.argv = {"/usr/bin/env"}, .cwd = dir.path().string(), .env = Environment{{"ONLY", "1"}}});
  EXPECT_EQ(r.out, "ONLY=1\n");
  auto pwd = run_process({.argv = {"/bin/pwd"}, .cwd = dir.path().string(), .env = Environment{}});
  EXPECT_EQ(pwd.out, dir.path().string() + "\n");
}

TEST(RunProcess, InheritsTheEnvironmentWhenNoneIsGiven) {
  corvix::testing::ScopedEnv var("CORVIX_PROCESS_TEST", "inherited");
  auto r = run_process({.argv = {"/bin/sh", "-c", "printf %s \"$CORVIX_PROCESS_TEST\""}});
  EXPECT_EQ(r.out, "inherited");
}

TEST(RunProcess, FeedsStandardInputOrLeavesItInherited) {
  auto fed = run_process({.argv = {"/bin/cat"}, .input = std::string("héllo\nworld")});
  EXPECT_EQ(fed.out, "héllo\nworld");

  // An empty text is an empty, closed input: cat ends at once.
  auto empty = run_process({.argv = {"/bin/cat"}, .input = std::string(), .timeout = 5s});
  EXPECT_EQ(empty.out, "");

  // Without input the child shares our standard input.
  auto inherited = run_process({.argv = {"/bin/sh", "-c", "readlink /proc/self/fd/0"}});
  auto ours = run_process({.argv = {"/bin/readlink", "/proc/" + std::to_string(::getpid()) + "/fd/0"}});
  EXPECT_EQ(inherited.out, ours.out);
}

TEST(RunProcess, LargeInputAndOutputDoNotDeadlock) {
  std::string big(4 << 20, 'x');
  auto r = run_process({.argv = {"/bin/cat"}, .input = big, .timeout = 30s});
  EXPECT_EQ(r.out.size(), big.size());
}

TEST(RunProcess, ChildThatStopsReadingEarlyIsNoError) {
  std::string big(1 << 20, 'x');
  auto r = run_process({.argv = {"/bin/sh", "-c", "exit 0"}, .input = big, .timeout = 10s});
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, DecodesOutputAsUtf8AndNormalisesLineEnds) {
  auto r = run_process({.argv = {"/usr/bin/printf", "a\\377b\\r\\nc\\rd"}});
  EXPECT_EQ(r.out, "a\ufffdb\nc\nd");
  auto raw = run_process({.argv = {"/usr/bin/printf", "a\\377\\r\\n"}, .text = false});
  EXPECT_EQ(raw.out, "a\xff\r\n");
}

TEST(RunProcess, StartFailuresCarryErrno) {
  TempDir dir;
  try {
    run_process({.argv = {(dir / "missing").string()}});
    FAIL();
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  try {
    run_process({.argv = {"/bin/true"}, .cwd = (dir / "nowhere").string()});
    FAIL();
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("working directory"), std::string::npos);
  }
  // Not executable: a permission refusal, not "missing". Root may execute
  // nothing without an execute bit either, so this holds under CI.
  corvix::testing::write_file(dir / "plain", "data");
  try {
    run_process({.argv = {(dir / "plain").string()}});
    FAIL();
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code().value(), EACCES);
  }
  try {
    run_process({.argv = {"corvix-no-such-program"}, .env = Environment{{"PATH", dir.path().string()}}});
    FAIL();
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(RunProcess, LooksUpBareNamesOnTheChildsPathButNeverTheCurrentDirectory) {
  TempDir dir;
  write_script(dir / "bin" / "corvix-hello", "echo from-path");
  write_script(dir / "corvix-hello", "echo from-cwd");
  auto r = run_process({.argv = {"corvix-hello"},
                        .cwd = dir.path().string(),
                        .env = Environment{{"PATH", (dir / "bin").string()}}});
  EXPECT_EQ(r.out, "from-path\n");
  for (const std::string path : {"", ":", ".", "bin-does-not-matter:"}) {
    EXPECT_THROW(run_process({.argv = {"corvix-hello"}, .cwd = dir.path().string(), .env = Environment{{"PATH", path}}}),
                 SpawnError)
        << path;
  }
}

TEST(RunProcess, TimeOutKillsTheWholeGroupAndReturnsPromptly) {
  TempDir dir;
  // The child leaves a grandchild that holds both pipes open, then waits.
  write_script(dir / "slow", "sleep 60 & echo $! > \"$1\"\nwait");
  const auto pid_file = dir / "pid";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_process({.argv = {(dir / "slow").string(), pid_file.string()}, .timeout = 500ms}),
               ProcessTimeout);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 450ms);
  const int grandchild = std::stoi(corvix::testing::read_file(pid_file));
  EXPECT_TRUE(corvix::testing::process_gone_soon(grandchild));
}

TEST(RunProcess, ChildThatExitedButLeftPipesOpenStillTimesOut) {
  TempDir dir;
  write_script(dir / "detach", "sleep 60 & echo $! > \"$1\"\nexit 0");
  const auto pid_file = dir / "pid";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_process({.argv = {(dir / "detach").string(), pid_file.string()}, .timeout = 400ms}),
               ProcessTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  const int grandchild = std::stoi(corvix::testing::read_file(pid_file));
  EXPECT_TRUE(corvix::testing::process_gone_soon(grandchild));
}

TEST(RunProcess, ChildThatClosesItsStreamsIsStillTimed) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_process({.argv = {"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, .timeout = 300ms}), ProcessTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1300ms);
}

}  // namespace
}  // namespace corvix::support
