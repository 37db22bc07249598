/*
 * Tests how DevService::_run_command reports failures, signals and interrupts, and how _find_tool
 * searches PATH. Each test uses a ServiceWorld whose FakeSystem supplies the environment, platform
 * flag, interrupts, sleeps and sent signals. Commands run real /bin/sh scripts in a temporary
 * directory and leave files there for the tests to read back. The fake clock moves only when the
 * service sleeps.
 */
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include "corvix/support/json_text.h"
#include "dev_fixture.h"

namespace corvix::app::services::dev::testing {
namespace {

using corvix::testing::process_alive;
using corvix::testing::write_script;

struct Commands : ::testing::Test {
  ServiceWorld world;
  TempDir dir;

  // Runs the script through /bin/sh -c in the temporary directory with one fixed failure message,
  // so tests differ only in the script and the stage.
  void run(const std::string& script, const CommandStage& stage = {.stage = "env_initialize"}) {
    world.service._run_command({"/bin/sh", "-c", script}, dir.path(), "本地环境配置生成失败。", stage);
  }
};

TEST_F(Commands, AZeroExitReturnsWhateverTheCommandPrinted) {
  // Output on both streams is not an error; the touched file shows that the script ran.
  run("echo printed; echo warned >&2; touch ran");
  EXPECT_TRUE(fs::exists(dir / "ran"));
}

TEST_F(Commands, ANonZeroExitCarriesTheStageAndTheRenderedCommand) {
  const auto error = app_error_of([&] { run("exit 1"); });
  EXPECT_EQ(error.code(), "APP-DEV-COMMAND");
  // The message is the caller's text followed by the stage and exit code. The detail lists stage,
  // rendered command, cwd and return_code, in that order.
  EXPECT_EQ(error.message(), "本地环境配置生成失败。 阶段：env_initialize，退出码：1。");
  EXPECT_FALSE(error.fix_hint());
  ASSERT_TRUE(error.detail());
  EXPECT_EQ(support::dump_compact(*error.detail()),
            support::dump_compact(Json{{"stage", "env_initialize"},
                                       {"command", "/bin/sh -c 'exit 1'"},
                                       {"cwd", dir.path().string()},
                                       {"return_code", 1}}));
  // A plain non-zero exit has no underlying exception as its cause.
  EXPECT_FALSE(raises_with_cause<std::exception>([&] { run("exit 1"); }));
}

TEST_F(Commands, ACommandEndedBySignalReportsMinusTheSignal) {
  // The shell kills itself with SIGTERM, so the reported code is minus the signal number, 15.
  const auto error = app_error_of([&] { run("kill -TERM $$"); });
  EXPECT_EQ(error.message(), "本地环境配置生成失败。 阶段：env_initialize，退出码：-15。");
  EXPECT_EQ((*error.detail())["return_code"], -15);
}

TEST_F(Commands, AProgramThatCannotStartHasNoExitStatusAndKeepsTheCause) {
  const auto call = [&] {
    world.service._run_command({(dir / "missing").string(), "--x"}, dir.path(), "后端依赖安装失败。",
                               {.stage = "backend_install"});
  };
  const auto error = app_error_of(call);
  EXPECT_EQ(error.message(), "后端依赖安装失败。 阶段：backend_install。");
  // With no process there is no return_code key, and the spawn error stays as the cause.
  EXPECT_EQ(keys_of(*error.detail()), (std::vector<std::string>{"stage", "command", "cwd"}));
  EXPECT_TRUE(raises_with_cause<support::SpawnError>(call));
}

TEST_F(Commands, TheContextEndsTheDetailAndMayReplaceTheCommand) {
  Json context = Json::object();
  context["command"] = Json::array({"/usr/bin/corepack", "pnpm"});
  context["package_manager"] = "pnpm";
  context["package_manager_version"] = "9.12.3";
  context["package_manager_via"] = "corepack";
  const auto error = app_error_of([&] { run("exit 7", {.stage = "frontend_install", .context = context}); });
  // Context keys follow the four standard ones in their own order, and the context's command
  // replaces the rendered one. An empty context adds nothing.
  EXPECT_EQ(keys_of(*error.detail()), (std::vector<std::string>{"stage", "command", "cwd", "return_code",
                                                                "package_manager", "package_manager_version",
                                                                "package_manager_via"}));
  EXPECT_EQ((*error.detail())["command"], context["command"]);

  const auto empty = app_error_of([&] { run("exit 7", {.stage = "x", .context = Json::object()}); });
  EXPECT_EQ(keys_of(*empty.detail()).size(), 4u);
}

TEST_F(Commands, OnWindowsTheCommandIsRenderedForTheCRuntime) {
  world.system->is_windows = true;
  const auto error = app_error_of([&] { run("exit 2"); });
  // With the Windows flag set, the argument containing a space is quoted with double quotes
  // instead of single ones.
  EXPECT_EQ((*error.detail())["command"], "/bin/sh -c \"exit 2\"");
}

TEST_F(Commands, TheCommandRunsInItsDirectoryWithTheServicesEnvironment) {
  world.system->extra_env["CORVIX_DEV_COMMAND_TEST"] = "given";
  // The value exists only in the fake environment, so reading it back shows the child received
  // that environment.
  run("printf '%s' \"$CORVIX_DEV_COMMAND_TEST\" > seen");
  EXPECT_EQ(read_file(dir / "seen"), "given");
}

TEST_F(Commands, AnInterruptKillsAndReapsTheCommandAfterAboutASecond) {
  const fs::path pid_file = dir / "pid";
  // The interrupt appears once the pid file exists. Writing pid.tmp and renaming it means the test
  // never reads a half-written number.
  world.system->interrupt_when = [&] { return fs::exists(pid_file) ? SIGTERM : 0; };
  try {
    // The script ignores SIGTERM, so only the kill after the grace period can end it.
    run("trap '' TERM; echo $$ > pid.tmp; mv pid.tmp pid; while :; do sleep 0.05; done");
    FAIL() << "returned";
  } catch (const DevInterrupted& interrupted) {
    EXPECT_EQ(interrupted.signal(), SIGTERM);
  }
  const int pid = std::stoi(read_file(pid_file));
  EXPECT_FALSE(process_alive(pid));
  // Reaped: no child of ours is left waiting.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  double slept = 0;
  for (const double s : world.system->sleeps) slept += s;
  // The recorded sleeps, counted on the fake clock, add up to the one-second grace.
  EXPECT_NEAR(slept, 1.0, 0.06);
}

TEST_F(Commands, AnInterruptReachesWhatTheCommandStartedAndTheGraceKillsItsWholeGroup) {
  // An installer that forked a worker which ignores SIGTERM; the interrupt
  // came to us alone (kill <our pid>), not from the terminal.
  const fs::path worker_file = dir / "worker";
  world.system->interrupt_when = [&] { return fs::exists(worker_file) ? SIGTERM : 0; };
  try {
    // The outer shell backgrounds a worker that ignores SIGTERM and waits for it; the worker
    // records its own pid.
    run("sh -c 'trap \"\" TERM; echo $$ > worker.tmp; mv worker.tmp worker; exec sleep 300' & wait");
    FAIL() << "returned";
  } catch (const DevInterrupted& interrupted) {
    EXPECT_EQ(interrupted.signal(), SIGTERM);
  }
  const int worker = std::stoi(read_file(worker_file));
  EXPECT_TRUE(corvix::testing::process_gone_soon(worker));
  ASSERT_GE(world.system->signals.size(), 2u);
  const long long group = world.system->signals.front().first;
  // A negative target names a process group, so the signals went to the command's whole group:
  // SIGTERM first and SIGKILL last.
  EXPECT_LT(group, 0);
  EXPECT_EQ(world.system->signals.front().second, SIGTERM);
  EXPECT_EQ(world.system->signals.back(), std::make_pair(group, SIGKILL));
  // The worker had the whole grace, on the injected clock.
  double slept = 0;
  for (const double s : world.system->sleeps) slept += s;
  EXPECT_NEAR(slept, 1.0, 0.06);
}

TEST_F(Commands, ACommandLeadsASessionOfItsOwn) {
  // ps prints the shell's session id, then the shell's pid is appended; equal values mean the
  // command leads its own session.
  run("ps -o sid= -p $$ > ids; echo $$ >> ids");
  std::istringstream ids(read_file(dir / "ids"));
  long sid = 0, pid = 0;
  ids >> sid >> pid;
  EXPECT_EQ(sid, pid);
}

TEST_F(Commands, ACommandThatCtrlCEndedIsAnInterruptNotAFailure) {
  world.system->interrupt_when = [&] { return fs::exists(dir / "hit") ? SIGINT : 0; };
  // Exit code 130 after SIGINT counts as the interrupt rather than as a command failure.
  EXPECT_THROW(run("touch hit; exit 130"), DevInterrupted);
}

TEST_F(Commands, AnInterruptBeforeTheCommandStartsRunsNothing) {
  // An interrupt that is already pending makes the call throw before anything runs, so no file
  // appears.
  world.system->interrupt_signal = SIGINT;
  EXPECT_THROW(run("touch ran"), DevInterrupted);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

struct Tools : ::testing::Test {
  ServiceWorld world;
  TempDir dir;
};

TEST_F(Tools, AMissingToolRaisesTheCallersMessageAlone) {
  // PATH names only an empty directory, so node is not found. The error carries just the caller's
  // message, with no hint or detail.
  world.system->extra_env["PATH"] = (dir / "empty").string();
  const auto error = app_error_of([&] { world.service._find_tool("node", "未检测到 Node.js，请按 frontend/package.json 安装后重试。"); });
  EXPECT_EQ(error.code(), "APP-DEV-TOOL");
  EXPECT_EQ(error.message(), "未检测到 Node.js，请按 frontend/package.json 安装后重试。");
  EXPECT_FALSE(error.fix_hint());
  EXPECT_FALSE(error.detail());
  // An empty PATH finds nothing, not even sh.
  world.system->extra_env["PATH"] = "";
  EXPECT_THROW(world.service._find_tool("sh", "x"), domain::AppProjectError);
}

TEST_F(Tools, APresentToolIsItsDirectoryJoinedWithItsName) {
  write_script(dir / "a" / "uv", "true");
  // The search passes the first entry, which has no uv, and returns the second entry joined with
  // the name.
  world.system->extra_env["PATH"] = (dir / "empty").string() + ":" + (dir / "a").string();
  EXPECT_EQ(world.service._find_tool("uv", "x"), (dir / "a" / "uv").string());
}

TEST_F(Tools, ARelativeSearchPathEntryGivesAnAbsolutePath) {
  write_script(dir / "bin" / "uv", "true");
  const fs::path before = fs::current_path();
  // The working directory is restored before the checks, so later tests run where they started.
  fs::current_path(dir.path());
  world.system->extra_env["PATH"] = "bin";
  const std::string found = world.service._find_tool("uv", "x");
  fs::current_path(before);
  EXPECT_EQ(found, (dir / "bin" / "uv").string());
  EXPECT_TRUE(fs::path(found).is_absolute());
}

TEST_F(Tools, OnWindowsTheExtensionsOfPathextAreTried) {
  world.system->is_windows = true;
  write_file(dir / "nodejs" / "node.exe", "");
  // On Windows, PATH entries split at ";" and the PATHEXT extensions are tried, so "node" finds
  // node.exe.
  world.system->extra_env["PATH"] = (dir / "none").string() + ";" + (dir / "nodejs").string();
  world.system->extra_env["PATHEXT"] = ".COM;.EXE";
  EXPECT_EQ(world.service._find_tool("node", "x"), (dir / "nodejs" / "node.exe").string());
}

}  // namespace
}  // namespace corvix::app::services::dev::testing
