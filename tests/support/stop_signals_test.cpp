#include "corvix/support/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "corvix/support/process.h"
#include "testing/fixtures.h"

namespace corvix::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvix::testing::TempDir;

// The id a child wrote into `file` (its first line, once complete).
int wait_for_pid(const fs::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::exists(file, ec)) {
      const std::string text = corvix::testing::read_file(file);
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Kills what a failing test may have left running.
void kill_if_alive(int pid) {
  if (pid > 0 && corvix::testing::process_alive(pid)) ::kill(pid, SIGKILL);
}

bool gone(int pid) { return pid > 0 && corvix::testing::process_gone_soon(pid); }

// Inside a death test: the signals as a user's shell leaves them, whatever
// the test runner was started with.
void default_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ::signal(sig, SIG_DFL);
    sigaddset(&set, sig);
  }
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// The death tests fork without exec ("fast" style), so the child writes
// into the very directory the test then looks at.
class StopSignals : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(StopSignals, StopRunningChildrenRemoveTemporariesAndExitWith128PlusTheSignal) {
  const fs::path temporary = dir_ / ".state.json.abc.tmp";
  const fs::path child_pid = dir_ / "child", helper_pid = dir_ / "helper";
  struct Case {
    int signal;
    int status;
    // A helper in the child's group that ignores the signal, so only the
    // kill after the grace reaches it.
    bool stubborn_helper;
  };
  for (const Case& c : {Case{SIGINT, 130, false}, Case{SIGTERM, 143, true}, Case{SIGHUP, 129, false}}) {
    fs::remove(child_pid);
    fs::remove(helper_pid);
    const std::string helper = c.stubborn_helper ? "(trap '' INT TERM HUP; exec sleep 30)" : "sleep 30";
    const std::string script = helper + " & echo $! > '" + helper_pid.string() + "'; echo $$ > '" +
                               child_pid.string() + "'; wait";
    EXPECT_EXIT(
        {
          default_stop_signals();
          StopOnSignals stop;
          corvix::testing::write_file(temporary, "half written");
          without_stop([&] { register_temporary_file(temporary); });
          std::thread runner([&] { run_process({.argv = {"/bin/sh", "-c", script}, .new_session = true}); });
          wait_for_pid(child_pid);
          ::kill(::getpid(), c.signal);
          runner.join();  // the stop ends the process first
        },
        ::testing::ExitedWithCode(c.status), "stopped by signal");
    const int child = wait_for_pid(child_pid), helper_id = wait_for_pid(helper_pid);
    EXPECT_TRUE(gone(child)) << c.signal;
    EXPECT_TRUE(gone(helper_id)) << c.signal;
    EXPECT_FALSE(fs::exists(temporary)) << c.signal;
    kill_if_alive(child);
    kill_if_alive(helper_id);
  }
}

TEST_F(StopSignals, WithoutTheFacilityTheSignalKeepsItsEffect) {
  EXPECT_EXIT(
      {
        default_stop_signals();
        { StopOnSignals gone; }
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(5s);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(StopSignals, ChildrenThatDieWithTheirParentOutliveNoSigkill) {
  const fs::path child_pid = dir_ / "child";
  EXPECT_EXIT(
      {
        std::thread runner([&] {
          run_process({.argv = {"/bin/sh", "-c", "echo $$ > '" + child_pid.string() + "'; exec sleep 30"},
                       .die_with_parent = true});
        });
        wait_for_pid(child_pid);
        ::kill(::getpid(), SIGKILL);
        runner.join();
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const int child = wait_for_pid(child_pid);
  EXPECT_TRUE(gone(child));
  kill_if_alive(child);
}

TEST(RunProcessSession, ANewSessionIsLedByTheChild) {
  // Fields 5 and 6 of /proc/<pid>/stat: process group and session.
  const auto r = run_process({.argv = {"/bin/sh", "-c", "exec cat /proc/self/stat"}, .new_session = true});
  std::istringstream fields(r.out.substr(r.out.rfind(')') + 2));
  std::string state, ppid, group, session;
  fields >> state >> ppid >> group >> session;
  const std::string pid = r.out.substr(0, r.out.find(' '));
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
}

}  // namespace
}  // namespace corvix::support
