/*
 * Checks how the service starts its child servers, waits for them, watches them and stops them,
 * using real /bin/sh children that the Processes fixture runs in a temporary directory. FakeSystem
 * keeps the clock: now and sleeps record each wait, on_sleep lets a test act after a given sleep,
 * and interrupt_signal makes the service see an interrupt. The service's signals show up in
 * system->signals, and signal_refusal makes them fail with an errno. Children holds the backend
 * first and the frontend second.
 */
#include <signal.h>

#include <cerrno>
#include <thread>

#include "dev_fixture.h"

namespace corvix::app::services::dev::testing {
namespace {

using corvix::testing::process_alive;
using corvix::testing::process_gone_soon;
using corvix::testing::wait_for_line;

struct Processes : ::testing::Test {
  ServiceWorld world;
  TempDir dir;

  // Starts `script` through the service itself, in the temporary directory, with `env` as the
  // overlay when one is given.
  std::unique_ptr<support::ChildProcess> start(const std::string& script,
                                               const std::optional<Environment>& env = std::nullopt) {
    return world.service._start_process({"/bin/sh", "-c", script}, dir.path(), env);
  }
};

TEST_F(Processes, AServerLeadsASessionOfItsOwnInItsDirectory) {
  // The shell records its session id and working directory; a session id equal to the child's pid
  // shows that the child leads its own session.
  auto child = start("ps -o sid= -p $$ > ids; pwd >> ids; sleep 30");
  const std::string sid = wait_for_line(dir / "ids");
  EXPECT_EQ(std::stol(sid), child->pid());
  EXPECT_TRUE(child->leads_group());
  // Leaves time for pwd's line to be appended after the first line was read.
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(read_file(dir / "ids").find(dir.path().string()), std::string::npos);
}

TEST_F(Processes, TheEnvironmentIsOverlaidOnlyWhereGiven) {
  corvix::testing::ScopedEnv inherited("CORVIX_DEV_INHERITED", "yes");
  auto with = start("echo \"$APP_DEV_BACKEND_PORT/$CORVIX_DEV_INHERITED\" > with",
                    Environment{{"APP_DEV_BACKEND_PORT", "8035"}, {"CORVIX_DEV_INHERITED", "over"}});
  with->wait();
  EXPECT_EQ(read_file(dir / "with"), "8035/over\n");
  // An empty overlay keeps the inherited environment, while given keys override inherited ones.
  auto without = start("echo \"${APP_DEV_BACKEND_PORT-unset}/$CORVIX_DEV_INHERITED\" > without", Environment{});
  without->wait();
  EXPECT_EQ(read_file(dir / "without"), "unset/yes\n");
}

TEST_F(Processes, AProgramThatCannotStartIsACommandErrorNamingItAsGiven) {
  // A missing path and a name found nowhere on the search path fail alike. The error names the
  // program exactly as given and keeps the spawn error as its cause.
  for (const std::string& program : {(dir / "missing-server").string(), std::string("no-such-server-anywhere")}) {
    const auto error = app_error_of([&] { world.service._start_process({program, "--port", "1"}, dir.path()); });
    EXPECT_EQ(error.code(), "APP-DEV-COMMAND");
    EXPECT_EQ(error.message(), "无法启动本地开发进程：" + program);
    EXPECT_FALSE(error.detail());
    EXPECT_TRUE(raises_with_cause<support::SpawnError>(
        [&] { world.service._start_process({program, "--port", "1"}, dir.path()); }));
  }
}

TEST_F(Processes, AServerReadyAtTheFirstProbeIsNotWaitedFor) {
  RawListener listener;
  auto child = start("sleep 30");
  world.service._wait_for_port(*child, listener.port());
  // A port already open at the first probe means no sleep at all.
  EXPECT_TRUE(world.system->sleeps.empty());
}

TEST_F(Processes, AServerThatEndsBeforeItIsReadyFailsWhateverItsStatus) {
  auto backend = start("exit 0");
  backend->wait();
  // Exit status 0 still fails, because any exit before readiness is an error.
  auto error = app_error_of([&] { world.service._wait_for_backend(*backend, closed_port()); });
  EXPECT_EQ(error.code(), "APP-DEV-RUNTIME");
  EXPECT_EQ(error.message(), "后端开发服务启动后立即退出。");

  // Ended, even though its port still answers.
  RawListener listener;
  auto frontend = start("exit 3");
  frontend->wait();
  error = app_error_of([&] { world.service._wait_for_port(*frontend, listener.port()); });
  EXPECT_EQ(error.message(), "前端开发服务启动后立即退出。");
}

TEST_F(Processes, AServerNeverReadyTimesOutAfterSixtySeconds) {
  auto child = start("sleep 30");
  const auto started = world.system->now;
  auto error = app_error_of([&] { world.service._wait_for_backend(*child, closed_port()); });
  EXPECT_EQ(error.code(), "APP-DEV-RUNTIME");
  EXPECT_EQ(error.message(), "后端开发服务未在 60 秒内就绪。");
  EXPECT_EQ(world.system->now - started, std::chrono::seconds(60));
  // 60 s of 0.25 s sleeps makes 240 sleeps, all counted on FakeSystem's clock.
  EXPECT_EQ(world.system->sleeps.size(), 240u);
  EXPECT_EQ(world.system->sleeps.front(), 0.25);

  error = app_error_of([&] { world.service._wait_for_port(*child, closed_port()); });
  EXPECT_EQ(error.message(), "前端开发服务未在 60 秒内就绪。");
}

TEST_F(Processes, AnInterruptEndsAWaitAtOnce) {
  auto child = start("sleep 30");
  // SIGTERM set after the third sleep must end the wait with a DevInterrupted that carries it, and
  // no fourth sleep is taken.
  world.system->on_sleep = [this](std::size_t count) {
    if (count == 3) world.system->interrupt_signal = SIGTERM;
  };
  try {
    world.service._wait_for_backend(*child, closed_port());
    FAIL() << "returned";
  } catch (const DevInterrupted& interrupted) {
    EXPECT_EQ(interrupted.signal(), SIGTERM);
  }
  EXPECT_EQ(world.system->sleeps.size(), 3u);
}

TEST_F(Processes, TheWatchReportsTheFirstEndedChildInListOrder) {
  Children children;
  children.push_back(start("sleep 30"));
  children.push_back(start("exit 0"));
  // The first child runs on and the second exited with 0. That ended child is reported, and 0
  // still counts as abnormal.
  auto error = app_error_of([&] { world.service._wait_for_processes(children); });
  EXPECT_EQ(error.code(), "APP-DEV-RUNTIME");
  EXPECT_EQ(error.message(), "本地开发进程异常退出，退出码：0。");

  // Both ended: the backend's status is the one reported.
  children.front()->signal_group(SIGKILL);
  children.front()->wait();
  error = app_error_of([&] { world.service._wait_for_processes(children); });
  // A death by signal shows as the negated signal number, -9 for SIGKILL.
  EXPECT_EQ(error.message(), "本地开发进程异常退出，退出码：-9。");
}

TEST_F(Processes, ABackendKilledDuringTheWatchReportsMinusNine) {
  Children children;
  children.push_back(start("sleep 30"));
  children.push_back(start("sleep 30"));
  const pid_t backend = children.front()->pid();
  // Kills the backend at the second watch sleep, with the sleeps 0.5 s apart; the final stop
  // clears the frontend.
  world.system->on_sleep = [backend](std::size_t count) {
    if (count == 2) ::kill(backend, SIGKILL);
  };
  const auto error = app_error_of([&] { world.service._wait_for_processes(children); });
  EXPECT_EQ(error.message(), "本地开发进程异常退出，退出码：-9。");
  EXPECT_EQ(world.system->sleeps.front(), 0.5);
  world.service._stop_processes(children);
}

TEST_F(Processes, StopEndsTheFrontendBeforeTheBackendAndLeavesNothing) {
  Children children;
  children.push_back(start("sleep 30"));
  children.push_back(start("sleep 30"));
  const long long backend = children[0]->pid(), frontend = children[1]->pid();
  world.service._stop_processes(children);
  EXPECT_EQ(children[0]->poll(), -SIGTERM);
  EXPECT_EQ(children[1]->poll(), -SIGTERM);
  std::vector<std::pair<long long, int>> terms;
  for (const auto& s : world.system->signals)
    if (s.second == SIGTERM) terms.push_back(s);
  // Negative ids address the process group each child leads, and the frontend's TERM comes before
  // the backend's.
  EXPECT_EQ(terms, (std::vector<std::pair<long long, int>>{{-frontend, SIGTERM}, {-backend, SIGTERM}}));

  Children none;
  // An empty list is stopped without error.
  world.service._stop_processes(none);
}

TEST_F(Processes, AGrandchildThatIgnoresTermIsKilledWithItsGroup) {
  Children children;
  // The grandchild ignores TERM but shares the group. The outer shell execs sleep, so the child
  // itself ends on TERM.
  children.push_back(start("sh -c 'trap \"\" TERM; echo $$ > grandchild; exec sleep 300' & exec sleep 300"));
  const int grandchild = std::stoi(wait_for_line(dir / "grandchild"));
  world.service._stop_processes(children);
  EXPECT_TRUE(children[0]->poll());
  EXPECT_TRUE(process_gone_soon(grandchild));
  // It got the whole grace period before the kill.
  EXPECT_GE(world.system->now - std::chrono::steady_clock::time_point{}, std::chrono::seconds(5));
  EXPECT_EQ(world.system->signals.back(), std::make_pair(-static_cast<long long>(children[0]->pid()), SIGKILL));
}

TEST_F(Processes, AChildThatIgnoresTermIsKilledAfterFiveSeconds) {
  Children children;
  children.push_back(start("trap '' TERM; while :; do sleep 1; done"));
  std::this_thread::sleep_for(50ms);
  world.service._stop_processes(children);
  EXPECT_EQ(children[0]->poll(), -SIGKILL);
  // Exactly the 5 s grace passes on FakeSystem's clock, then SIGKILL follows.
  EXPECT_EQ(world.system->now - std::chrono::steady_clock::time_point{}, std::chrono::seconds(5));
}

TEST_F(Processes, WhatALeaderLeftBehindIsStoppedEvenAfterTheLeaderEnded) {
  Children children;
  children.push_back(start("sleep 300 & echo $! > worker; exit 0"));
  const int worker = std::stoi(wait_for_line(dir / "worker"));
  children[0]->wait();
  world.service._stop_processes(children);
  // The leader has exited, yet the group's TERM still reaches the worker it left behind.
  EXPECT_TRUE(process_gone_soon(worker));
  EXPECT_EQ(world.system->signals.front(), std::make_pair(-static_cast<long long>(children[0]->pid()), SIGTERM));
}

TEST_F(Processes, ARefusedTermLeadsStraightToTheKillWithoutError) {
  Children children;
  children.push_back(start("sleep 30"));
  world.system->signal_refusal = [](long long, int signal) -> std::optional<int> {
    if (signal == SIGTERM) return EPERM;
    return std::nullopt;
  };
  world.service._stop_processes(children);
  EXPECT_EQ(children[0]->poll(), -SIGKILL);
  // A refused TERM skips the grace wait: no sleep, and SIGKILL at once.
  EXPECT_TRUE(world.system->sleeps.empty());
}

TEST_F(Processes, AnInterruptDoesNotCutTheStopShort) {
  Children children;
  children.push_back(start("sleep 30"));
  children.push_back(start("sleep 30"));
  // An interrupt that is already set must not make the stop skip a child.
  world.system->interrupt_signal = SIGINT;
  world.service._stop_processes(children);
  EXPECT_TRUE(children[0]->poll());
  EXPECT_TRUE(children[1]->poll());
}

TEST_F(Processes, OnWindowsTheTreeIsKilledWithATimeBoundTaskkill) {
  world.system->is_windows = true;
  Children children;
  children.push_back(start("exec sleep 30"));
  children.push_back(start("exit 0"));
  children[1]->wait();
  // The runner kills the pid it is given and then reports failure. That failure is not escalated
  // and no POSIX signal is sent. The frontend, which has already exited, gets no taskkill of its
  // own.
  world.system->runner = [&](const support::ProcessOptions& options) {
    ::kill(static_cast<pid_t>(std::stol(options.argv[2])), SIGKILL);
    return support::ProcessResult{.exit_code = 128, .out = "", .err = "ERROR"};
  };
  world.service._stop_processes(children);
  ASSERT_EQ(world.system->runs.size(), 1u);
  EXPECT_EQ(world.system->runs[0].argv, (std::vector<std::string>{"taskkill", "/PID",
                                                                  std::to_string(children[0]->pid()), "/T", "/F"}));
  EXPECT_EQ(world.system->runs[0].timeout, std::chrono::duration<double>(10));
  EXPECT_EQ(children[0]->poll(), -SIGKILL);
  EXPECT_TRUE(world.system->signals.empty());

  // A taskkill that cannot start leads to the kill of the child itself.
  Children more;
  more.push_back(start("exec sleep 30"));
  world.system->runner = [](const support::ProcessOptions&) -> support::ProcessResult {
    throw support::SpawnError(ENOENT, "no taskkill");
  };
  world.service._stop_processes(more);
  EXPECT_EQ(more[0]->poll(), -SIGKILL);
}

}  // namespace
}  // namespace corvix::app::services::dev::testing
