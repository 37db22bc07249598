// corvix app dev, run as a child process against the fixture template
// project and stopped the way a user stops it: Ctrl-C (SIGINT), SIGTERM,
// SIGHUP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "corvix/support/child_process.h"
#include "corvix/support/json.h"
#include "host/corvix_command.h"
#include "testing/dev_template.h"
#include "testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvix::support::ChildProcess;
using corvix::testing::DevTemplate;
using corvix::testing::read_file;
using corvix::testing::run_corvix;
using corvix::testing::TempDir;
using Json = ::corvix::support::Json;

// Binds 127.0.0.1:`port` (no address reuse; 0 for any free one) and lets it
// go again; the port bound, or -1 when the bind was refused.
int bind_loopback(int port) {
  // SOCK_CLOEXEC keeps this probe socket out of any program started while it is open; failure of
  // socket() itself is not checked here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel pick any free port; htons puts the number in network byte order.
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without address reuse, a refused bind means some socket still holds the port; the caller then
  // gets -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // getsockname reads back the port actually bound, so a request for port 0 returns the kernel's
  // choice, for example 0 in and 41873 out.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const int bound = ntohs(address.sin_port);
  ::close(fd);
  return bound;
}

// True only when exactly `port` can be bound again, which after a run shows the servers released
// it.
bool binds(int port) { return bind_loopback(port) == port; }

// `corvix app dev` on a fixture copy with two free ports, its output going
// to files; with `json`, run with --json.
class DevCommand {
 public:
  // Ports are picked before argv is built, because argv carries them; the child is started last,
  // once its output files are open.
  explicit DevCommand(DevTemplate& fixture, corvix::support::Environment extra = {}, bool json = false)
      : fixture_(fixture), json_(json) {
    backend_port = bind_loopback(0);
    // Two probes in a row can return the same port once the first socket is closed, for example
    // 41873 twice; the loop retries until they differ.
    do frontend_port = bind_loopback(0);
    while (frontend_port == backend_port);
    // The environment is layered as current, then fixture, then `extra`; on a duplicate key the
    // later layer wins.
    env_ = corvix::support::current_environment();
    for (const auto& [k, v] : fixture.environment()) env_[k] = v;
    for (const auto& [k, v] : extra) env_[k] = v;
    // O_CLOEXEC keeps these descriptors from leaking into other programs; the child gets them
    // through stdout_fd and stderr_fd.
    const int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {CORVIX_BINARY,  "app", "dev", fixture.project().string(), "--backend-port",
                                     std::to_string(backend_port), "--frontend-port", std::to_string(frontend_port)};
    if (json) argv.push_back("--json");
    // The parent closes its copies right after the start, and out() and err() read the files back
    // by path.
    child_ = std::make_unique<ChildProcess>(corvix::support::ChildOptions{
        .argv = std::move(argv),
        .env = env_,
        .new_session = true,
        .stdout_fd = out,
        .stderr_fd = err});
    ::close(out);
    ::close(err);
  }

  // Re-reads the whole file on each call, so the text is whatever the child has written so far.
  std::string out() const { return read_file(dir_ / "out"); }
  std::string err() const { return read_file(dir_ / "err"); }
  const corvix::support::Environment& env() const { return env_; }
  pid_t pid() const { return child_->pid(); }

  // Waits until standard output holds `lines` whole lines.
  bool wait_for_lines(int lines) {
    // 3000 tries of 10 ms each give roughly 30 seconds before giving up.
    for (int i = 0; i < 3000; ++i) {
      const std::string text = out();
      // With lines = 2, this is satisfied once both start lines have ended with '\n'.
      if (std::count(text.begin(), text.end(), '\n') >= lines) return true;
      // If the child has ended, the wait stops with false at once instead of spinning out the full
      // limit.
      if (child_->poll()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until the start lines have been printed: to stdout, or with
  // --json to stderr.
  bool wait_until_started() {
    for (int i = 0; i < 3000; ++i) {
      // A substring search, because with the chatty fixture other output may come before the start
      // lines.
      if ((json_ ? err() : out()).find(start_lines()) != std::string::npos) return true;
      if (child_->poll()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<int> wait_exit() { return child_->wait_for(20s); }

  // Exact expected text; with backend 41873 and frontend 41874, the first line names the frontend
  // on 41874 and then the backend on 41873, and the second line quotes the project path.
  std::string start_lines() const {
    return "本地开发预览已启动：前端 http://127.0.0.1:" + std::to_string(frontend_port) +
           "，后端 http://127.0.0.1:" + std::to_string(backend_port) + "\n" +
           "项目身份校验：corvix app dev-status \"" + fixture_.project().string() + "\" --json\n";
  }
  // Cleanup is proven by three things: no fixture process alive, the state file removed, and both
  // ports bindable again.
  void expect_nothing_left() const {
    EXPECT_FALSE(fixture_.anything_alive());
    EXPECT_FALSE(fs::exists(fixture_.project() / ".corvix" / "dev.json"));
    EXPECT_TRUE(binds(backend_port));
    EXPECT_TRUE(binds(frontend_port));
  }

  int backend_port = 0;
  int frontend_port = 0;

 private:
  // A reference, so the fixture must outlive this object; each test declares the fixture first, so
  // it is destroyed last.
  DevTemplate& fixture_;
  bool json_;
  TempDir dir_;
  corvix::support::Environment env_;
  // Declared last, so it is destroyed before dir_, which holds its output files.
  std::unique_ptr<ChildProcess> child_;
};

// Waits until the fixture's slow install has begun.
bool wait_for_slow_install(const DevTemplate& fixture) {
  // The fixture creates slow-started in the directory named by DEV_FIXTURE_PIDS once its slow
  // install begins.
  const fs::path started = fixture.environment()["DEV_FIXTURE_PIDS"] + "/slow-started";
  for (int i = 0; i < 3000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  // Checked again after the loop, so a timeout returns false.
  return fs::exists(started);
}

TEST(DevCommand, RunsThePreviewUntilCtrlCAndLeavesNothingBehind) {
  DevTemplate fixture(CORVIX_DEV_FIXTURE);
  DevCommand dev(fixture);
  ASSERT_TRUE(dev.wait_for_lines(2)) << dev.err();
  EXPECT_EQ(dev.out(), dev.start_lines());

  // While the preview runs, dev-status must see this supervisor's pid and a verified identity.
  const auto status = run_corvix({"app", "dev-status", fixture.project().string(), "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const Json record = Json::parse(status.out);
  EXPECT_EQ(record["status"], "running");
  EXPECT_EQ(record["identity_verified"], true);
  EXPECT_EQ(record["supervisor_pid"], dev.pid());

  // The second run gets the same environment and no ports; it must be refused with exit 1.
  const auto second = run_corvix({"app", "dev", fixture.project().string(), "--json"}, {.env = dev.env()});
  EXPECT_EQ(second.exit_code, 1);
  const Json error = Json::parse(second.out)["error"];
  EXPECT_EQ(error["code"], "APP-DEV-ALREADY-RUNNING");
  EXPECT_EQ(error["message"], "当前项目已有本地开发预览进程。");
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(error["detail"], Json::parse(R"({"project_root": ")" + fixture.project().string() +
                                         R"(", "frontend_url": "http://127.0.0.1:)" +
                                         std::to_string(dev.frontend_port) +
                                         R"(", "backend_url": "http://127.0.0.1:)" +
                                         std::to_string(dev.backend_port) + R"("})"));

  ::kill(dev.pid(), SIGINT);
  EXPECT_EQ(dev.wait_exit(), 0) << dev.err();
  // After SIGINT, stdout gains one blank line and then the stopping line.
  EXPECT_EQ(dev.out(), dev.start_lines() + "\n正在停止本地开发预览。\n");
  dev.expect_nothing_left();
}

TEST(DevCommand, SigtermAndSighupStopThePreviewLikeCtrlC) {
  // A fresh fixture and command for each signal, so nothing left over from the SIGTERM run can
  // affect the SIGHUP run.
  for (const int signal : {SIGTERM, SIGHUP}) {
    DevTemplate fixture(CORVIX_DEV_FIXTURE);
    DevCommand dev(fixture);
    ASSERT_TRUE(dev.wait_for_lines(2)) << dev.err();
    ::kill(dev.pid(), signal);
    EXPECT_EQ(dev.wait_exit(), 0) << signal;
    EXPECT_EQ(dev.out(), dev.start_lines() + "\n正在停止本地开发预览。\n");
    dev.expect_nothing_left();
  }
}

TEST(DevCommand, ABackendKilledBySigkillEndsTheRunWithTheFrontendStopped) {
  DevTemplate fixture(CORVIX_DEV_FIXTURE);
  DevCommand dev(fixture);
  ASSERT_TRUE(dev.wait_for_lines(2)) << dev.err();
  // The backend's pid is read from the state file the command writes while running.
  const Json state = Json::parse(read_file(fixture.project() / ".corvix" / "dev.json"));
  ::kill(static_cast<pid_t>(state["backend_pid"].get<long long>()), SIGKILL);
  EXPECT_EQ(dev.wait_exit(), 1);
  // A backend killed by signal 9 is reported with exit code -9, and the run ends with exit 1.
  EXPECT_EQ(dev.err(), "APP-DEV-RUNTIME: 本地开发进程异常退出，退出码：-9。\n");
  EXPECT_EQ(dev.out(), dev.start_lines());
  dev.expect_nothing_left();
}

TEST(DevCommand, CtrlCDuringThePreparationStopsTheCommandAndEndsAsTheSignal) {
  DevTemplate fixture(CORVIX_DEV_FIXTURE);
  // DEV_FIXTURE_SLOW holds the backend install open, so the signal lands before any start line is
  // printed.
  DevCommand dev(fixture, {{"DEV_FIXTURE_SLOW", "backend_install"}});
  ASSERT_TRUE(wait_for_slow_install(fixture)) << dev.err();
  ::kill(dev.pid(), SIGINT);
  // 128 + SIGINT, that is 130, and stdout stays empty.
  EXPECT_EQ(dev.wait_exit(), 128 + SIGINT);
  EXPECT_EQ(dev.out(), "");
  dev.expect_nothing_left();
}

TEST(DevCommand, ASigtermToTheCommandAloneDuringThePreparationEndsWhatTheInstallStarted) {
  DevTemplate fixture(CORVIX_DEV_FIXTURE);
  // The kill below goes to the command's pid alone, not its group, so the worker the install
  // started must be ended by the command itself.
  DevCommand dev(fixture, {{"DEV_FIXTURE_SLOW", "backend_install_worker"}});
  ASSERT_TRUE(wait_for_slow_install(fixture)) << dev.err();
  // Exactly one worker must be recorded before the signal, so the later check has a pid to watch.
  ASSERT_EQ(fixture.recorded_pids("worker").size(), 1u);
  ::kill(dev.pid(), SIGTERM);
  EXPECT_EQ(dev.wait_exit(), 128 + SIGTERM);
  EXPECT_TRUE(corvix::testing::process_gone_soon(fixture.recorded_pids("worker").front()));
  dev.expect_nothing_left();
}

TEST(DevCommand, WithJsonStdoutHoldsOneJsonValueHoweverThePreviewEnds) {
  const corvix::support::Environment chatty = {{"DEV_FIXTURE_CHATTY", "1"}};
  {
    SCOPED_TRACE("stopped while running");
    DevTemplate fixture(CORVIX_DEV_FIXTURE);
    DevCommand dev(fixture, chatty, true);
    ASSERT_TRUE(dev.wait_until_started()) << dev.err();
    ::kill(dev.pid(), SIGINT);
    EXPECT_EQ(dev.wait_exit(), 0);
    EXPECT_EQ(Json::parse(dev.out()), Json::parse(R"({"status": "stopped", "message": "本地开发预览已停止。"})"));
    // With --json, the fixture's chatty install output and the progress lines go to stderr, which
    // leaves stdout for the single JSON value.
    EXPECT_NE(dev.err().find("Lockfile is up to date"), std::string::npos) << dev.err();
    EXPECT_NE(dev.err().find(dev.start_lines()), std::string::npos) << dev.err();
    EXPECT_NE(dev.err().find("\n正在停止本地开发预览。\n"), std::string::npos) << dev.err();
    dev.expect_nothing_left();
  }
  {
    SCOPED_TRACE("a server that died after the start lines");
    DevTemplate fixture(CORVIX_DEV_FIXTURE);
    DevCommand dev(fixture, chatty, true);
    ASSERT_TRUE(dev.wait_until_started()) << dev.err();
    const Json state = Json::parse(read_file(fixture.project() / ".corvix" / "dev.json"));
    ::kill(static_cast<pid_t>(state["backend_pid"].get<long long>()), SIGKILL);
    EXPECT_EQ(dev.wait_exit(), 1);
    const Json error = Json::parse(dev.out())["error"];
    EXPECT_EQ(error["code"], "APP-DEV-RUNTIME");
    EXPECT_EQ(error["message"], "本地开发进程异常退出，退出码：-9。");
    dev.expect_nothing_left();
  }
  {
    SCOPED_TRACE("interrupted while preparing");
    DevTemplate fixture(CORVIX_DEV_FIXTURE);
    corvix::support::Environment slow = chatty;
    slow["DEV_FIXTURE_SLOW"] = "backend_install";
    DevCommand dev(fixture, slow, true);
    ASSERT_TRUE(wait_for_slow_install(fixture)) << dev.err();
    ::kill(dev.pid(), SIGTERM);
    EXPECT_EQ(dev.wait_exit(), 128 + SIGTERM);
    // Signal 15 is SIGTERM, so the exit is 143.
    EXPECT_EQ(Json::parse(dev.out()), Json::parse(R"({"status": "interrupted", "signal": 15,)"
                                                  R"( "message": "本地开发预览在准备阶段被信号 15 中断。"})"));
    dev.expect_nothing_left();
  }
  {
    SCOPED_TRACE("failed while preparing");
    DevTemplate fixture(CORVIX_DEV_FIXTURE);
    corvix::support::Environment failing = chatty;
    failing["DEV_FIXTURE_FAIL"] = "frontend_install";
    DevCommand dev(fixture, failing, true);
    // The failing frontend install ends the run without any start lines, so there is no wait
    // before the exit.
    EXPECT_EQ(dev.wait_exit(), 1);
    EXPECT_EQ(Json::parse(dev.out())["error"]["code"], "APP-DEV-COMMAND") << dev.out();
  }
}

}  // namespace
