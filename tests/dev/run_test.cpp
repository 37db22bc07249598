// The whole preview run against the fixture template project: real tools
// (small scripts), real loopback servers, interrupts set by the test.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <sstream>

#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "dev_fixture.h"
#include "testing/dev_template.h"

namespace corvix::app::services::dev::testing {
namespace {

using corvix::testing::DevTemplate;

// Asks closed_port until the two ports differ, since two calls can return the same free port.
std::pair<int, int> two_free_ports() {
  const int first = closed_port();
  int second = closed_port();
  while (second == first) second = closed_port();
  return {first, second};
}

// Uses a fresh service's real bind probe, so true means nothing still holds the port.
bool binds(int port) {
  ServiceWorld world;
  return world.service._is_port_available(port);
}

// One run of the preview of a fixture copy, ports given, on the real clock.
struct Preview {
  // Runs on the real clock with the fixture's environment. The two free ports are picked once
  // here, so every run of this Preview asks for the same pair.
  explicit Preview(const std::vector<std::string>& tools = {"node", "uv", "corepack"},
                   const std::string& name = "project")
      : fixture(CORVIX_DEV_FIXTURE, tools, name) {
    system->real_time = true;
    system->extra_env = fixture.environment();
    std::tie(backend_port, frontend_port) = two_free_ports();
  }
  // Both ports are given, so the run checks them but never scans.
  void run() { service.run(fixture.project(), {.backend_port = backend_port, .frontend_port = frontend_port}); }
  fs::path state() const { return fixture.project() / ".corvix" / "dev.json"; }
  // Sets `signal` as the interrupt once the watch of the running preview
  // has begun (its first half-second sleep), after `also` ran.
  void interrupt_when_watching(int signal, std::function<void()> also = {}) {
    // 0.5 s sleeps mark the watch, while start-up waits sleep 0.25 s. Returning once
    // interrupt_signal is set keeps `also` to a single call.
    system->on_sleep = [this, signal, also](std::size_t) {
      if (system->sleeps.back() != 0.5 || system->interrupt_signal) return;
      if (also) also();
      system->interrupt_signal = signal;
    };
  }
  // After any run, the fixture's processes must be gone, the state file removed and both ports
  // bindable again.
  void expect_nothing_left() const {
    EXPECT_FALSE(fixture.anything_alive());
    EXPECT_FALSE(fs::exists(state()));
    EXPECT_TRUE(binds(backend_port));
    EXPECT_TRUE(binds(frontend_port));
  }

  DevTemplate fixture;
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::ostringstream out;
  TestService service{DevServiceOptions{.system = system, .output = &out}};
  int backend_port = 0;
  int frontend_port = 0;
};

TEST(Run, PreparesStartsBothServersAndStopsThemOnAnInterrupt) {
  // The project's name holds what a shell would expand inside double quotes
  // (so the identity line quotes it for pasting), and a sequence that would
  // retitle the terminal and a right-to-left override (both shown escaped).
  const std::string name = "it's $HOME \x1b]0;pwned\x07\u202e";
  Preview preview({"node", "uv", "corepack"}, name);
  Json seen;
  // `also` reads status through a separate DevService while the run is watching, so the state file
  // is read while it is live.
  preview.interrupt_when_watching(SIGINT, [&] { seen = DevService().status(preview.fixture.project()); });
  preview.run();

  const std::string root = preview.fixture.project().string();
  // The identity line single-quotes the project path, writing the embedded quote as '"'"' and
  // showing the control and right-to-left characters as escapes; the stop line follows the
  // interrupt.
  EXPECT_EQ(preview.out.str(), "本地开发预览已启动：前端 http://127.0.0.1:" + std::to_string(preview.frontend_port) +
                                   "，后端 http://127.0.0.1:" + std::to_string(preview.backend_port) + "\n" +
                                   "项目身份校验：corvix app dev-status '" + root.substr(0, root.size() - name.size()) +
                                   "it'\"'\"'s $HOME \\x1b]0;pwned\\x07\\u202e' --json\n" +
                                   "\n正在停止本地开发预览。\n");
  EXPECT_EQ(seen["status"], "running");
  EXPECT_EQ(seen["supervisor_pid"], ::getpid());
  EXPECT_EQ(seen["backend_port"], preview.backend_port);
  EXPECT_TRUE(fs::exists(preview.fixture.project() / ".env"));
  EXPECT_TRUE(fs::exists(preview.fixture.project() / ".venv" / "bin" / "python"));
  // The backend's reloader and its worker, the frontend.
  EXPECT_EQ(preview.fixture.recorded_pids("backend").size(), 2u);
  EXPECT_EQ(preview.fixture.recorded_pids("frontend").size(), 1u);
  preview.expect_nothing_left();
}

TEST(Run, PreparationFailuresComeInTheOrderOfTheRun) {
  // Each case removes or breaks one prerequisite. The first failure expected shows the order of
  // checks: Node, then uv, the packageManager field, the pnpm version, env initialisation, the
  // .env keys, the virtualenv, the startup check, the backend install, the frontend install and
  // the backend start.
  struct Case {
    std::string name;
    std::vector<std::string> tools;
    std::function<void(const fs::path& project, FakeSystem& system)> arrange;
    std::string code, message;
  };
  // No arrangement: the missing tool alone causes the failure.
  const auto none = [](const fs::path&, FakeSystem&) {};
  const std::vector<Case> cases = {
      {"no node", {"uv", "corepack"}, none, "APP-DEV-TOOL", "未检测到 Node.js，请按 frontend/package.json 安装后重试。"},
      {"neither node nor uv", {"corepack"}, none, "APP-DEV-TOOL",
       "未检测到 Node.js，请按 frontend/package.json 安装后重试。"},
      {"no uv", {"node", "corepack"}, none, "APP-DEV-TOOL", "未检测到 uv，请安装 uv 后重试。"},
      {"bad packageManager", {"node", "uv", "corepack"},
       [](const fs::path& project, FakeSystem&) {
         write_file(project / "frontend" / "package.json", R"({"packageManager": "pnpm@9"})");
       },
       "APP-DEV-PACKAGE-MANAGER", "frontend/package.json 的 packageManager 必须为 pnpm@<完整版本>。"},
      {"pnpm of another version", {"node", "uv", "pnpm"},
       [](const fs::path&, FakeSystem& system) { system.extra_env["DEV_FIXTURE_PNPM_VERSION"] = "8.0.0"; },
       "APP-DEV-PACKAGE-MANAGER", "现有 pnpm 为 8.0.0，项目要求 9.12.3。"},
      {"failing initialiser", {"node", "uv", "corepack"},
       [](const fs::path&, FakeSystem& system) { system.extra_env["DEV_FIXTURE_FAIL"] = "env_initialize"; },
       "APP-DEV-COMMAND", "本地环境配置生成失败。 阶段：env_initialize，退出码：3。"},
      {"incomplete .env", {"node", "uv", "corepack"},
       [](const fs::path& project, FakeSystem&) { write_file(project / ".env", "INTERNAL_API_TOKEN=abc\n"); },
       "APP-DEV-ENV", ".env 缺少配置项：APP_NAME"},
      {"failing uv venv", {"node", "uv", "corepack"},
       [](const fs::path&, FakeSystem& system) { system.extra_env["DEV_FIXTURE_FAIL"] = "virtualenv_create"; },
       "APP-DEV-COMMAND", "Python 虚拟环境创建失败。 阶段：virtualenv_create，退出码：5。"},
      {"failing startup check", {"node", "uv", "corepack"},
       [](const fs::path&, FakeSystem& system) { system.extra_env["DEV_FIXTURE_FAIL"] = "startup_check"; },
       "APP-DEV-COMMAND", "本地启动环境检查失败。 阶段：startup_check，退出码：4。"},
      {"failing backend install", {"node", "uv", "corepack"},
       [](const fs::path&, FakeSystem& system) { system.extra_env["DEV_FIXTURE_FAIL"] = "backend_install"; },
       "APP-DEV-COMMAND", "后端依赖安装失败。 阶段：backend_install，退出码：6。"},
      {"failing frontend install", {"node", "uv", "corepack"},
       [](const fs::path&, FakeSystem& system) { system.extra_env["DEV_FIXTURE_FAIL"] = "frontend_install"; },
       "APP-DEV-COMMAND", "前端依赖安装失败。 阶段：frontend_install，退出码：7。"},
      {"backend ends at start-up", {"node", "uv", "corepack"},
       [](const fs::path&, FakeSystem& system) { system.extra_env["DEV_FIXTURE_FAIL"] = "backend_start"; },
       "APP-DEV-RUNTIME", "后端开发服务启动后立即退出。"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one case's writes cannot affect the next.
    Preview preview(c.tools);
    c.arrange(preview.fixture.project(), *preview.system);
    const auto error = app_error_of([&] { preview.run(); });
    EXPECT_EQ(error.code(), c.code) << c.name;
    EXPECT_EQ(error.message(), c.message) << c.name;
    // A failed preparation prints nothing and leaves nothing behind.
    EXPECT_EQ(preview.out.str(), "") << c.name;
    preview.expect_nothing_left();
    // The frontend install's detail carries the stage, the command, the working directory, the
    // exit code and how pnpm was reached, here through corepack.
    if (c.name == "failing frontend install") {
      const fs::path corepack = preview.fixture.bin() / "corepack";
      EXPECT_EQ(support::dump_compact(*error.detail()),
                support::dump_compact(Json{{"stage", "frontend_install"},
                                           {"command", Json::array({corepack.string(), "pnpm"})},
                                           {"cwd", (preview.fixture.project() / "frontend").string()},
                                           {"return_code", 7},
                                           {"package_manager", "pnpm"},
                                           {"package_manager_version", "9.12.3"},
                                           {"package_manager_via", "corepack"}}));
    }
    if (c.name == "failing backend install") {
      const std::string uv = (preview.fixture.bin() / "uv").string();
      const std::string python = (preview.fixture.project() / ".venv" / "bin" / "python").string();
      // The backend install runs uv's pip install against the project virtualenv's python.
      EXPECT_EQ((*error.detail())["command"], uv + " pip install --python " + python + " -r requirements.txt");
    }
  }
}

// A state file of a preview that `status` finds active: this process as its
// supervisor and two live children (their ports need not answer).
struct ActiveState {
  // The sleepers are default member initialisers, so they exist before this body runs and their
  // pids are valid here. The ports written are never opened.
  explicit ActiveState(const fs::path& project) {
    Json s = Json::object();
    s["schema_version"] = 1;
    s["project_root"] = project.string();
    s["supervisor_pid"] = ::getpid();
    s["backend_pid"] = backend->pid();
    s["frontend_pid"] = frontend->pid();
    s["backend_port"] = 41001;
    s["frontend_port"] = 41002;
    s["started_at"] = "2026-03-01T08:15:30+00:00";
    text = support::dump_pretty(s);
    write_file(project / ".corvix" / "dev.json", text);
  }
  std::unique_ptr<support::ChildProcess> backend = sleeper();
  std::unique_ptr<support::ChildProcess> frontend = sleeper();
  std::string text;
};

TEST(Run, AnActivePreviewIsRefusedBeforeAnyPortOrToolIsLookedAt) {
  // An empty tool list, so no tool is available at all.
  Preview preview(std::vector<std::string>{});
  ActiveState active(preview.fixture.project());
  // Ports of 0 would fail validation and no tool exists, so getting APP-DEV-ALREADY-RUNNING proves
  // that both of those checks come later.
  preview.backend_port = preview.frontend_port = 0;
  const auto error = app_error_of([&] { preview.run(); });
  EXPECT_EQ(error.code(), "APP-DEV-ALREADY-RUNNING");
  EXPECT_EQ(error.message(), "当前项目已有本地开发预览进程。");
  EXPECT_EQ(error.fix_hint(), "请使用 corvix app dev-status . --json 查看实际地址，或先停止原启动进程。");
  EXPECT_EQ(support::dump_compact(*error.detail()),
            support::dump_compact(Json{{"project_root", preview.fixture.project().string()},
                                       {"frontend_url", "http://127.0.0.1:41002"},
                                       {"backend_url", "http://127.0.0.1:41001"}}));
  // The refused run leaves the active state file unchanged, byte for byte.
  EXPECT_EQ(read_file(preview.state()), active.text);
}

TEST(Run, ASecondRunIsRefusedWhileTheFirstHoldsTheLockAndItsStateStays) {
  Preview preview;
  write_file(preview.state(), "{\"left\": \"by the first run\"}");
  // Holds an exclusive flock on dev.lock from another descriptor. The second run must refuse
  // without blocking and leave alone the state it cannot judge.
  const int held = ::open((preview.state().parent_path() / "dev.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto error = app_error_of([&] { preview.run(); });
  ::close(held);
  EXPECT_EQ(error.code(), "APP-DEV-ALREADY-RUNNING");
  // Without a readable active state, the detail gives null URLs.
  EXPECT_EQ(support::dump_compact(*error.detail()),
            support::dump_compact(Json{{"project_root", preview.fixture.project().string()},
                                       {"frontend_url", nullptr},
                                       {"backend_url", nullptr}}));
  EXPECT_EQ(read_file(preview.state()), "{\"left\": \"by the first run\"}");
}

TEST(Run, AnInactiveStateFileIsClearedBeforeThePortsAreValidated) {
  Preview preview;
  write_file(preview.state(), "not json");
  // Equal ports make validation fail, yet the unreadable state file is already gone, which shows
  // that clearing it comes first.
  preview.frontend_port = preview.backend_port;
  const auto error = app_error_of([&] { preview.run(); });
  EXPECT_EQ(error.code(), "APP-DEV-ARGUMENT");
  EXPECT_EQ(error.message(), "后端和前端不能使用同一个端口。");
  EXPECT_FALSE(fs::exists(preview.state()));

  // A directory where the state file belongs cannot be cleared, so the run ends with APP-DEV-STATE
  // naming that path.
  fs::create_directories(preview.state());
  const auto blocked = app_error_of([&] { preview.run(); });
  EXPECT_EQ(blocked.code(), "APP-DEV-STATE");
  EXPECT_EQ(blocked.message(), "无法清理失效的开发状态文件：" + preview.state().string());
}

TEST(Run, AStateDirectoryOrFileThatIsASymbolicLinkIsRefusedNeverFollowed) {
  Preview preview;
  // A run that went through a link would end here instead of running on.
  preview.interrupt_when_watching(SIGINT);
  TempDir elsewhere;
  const fs::path state_dir = preview.fixture.project() / ".corvix";
  struct Case {
    std::string name;
    fs::path link;
    fs::path target;
  };
  // Each case swaps one of .corvix, dev.json or dev.lock for a link into another directory. The
  // run must refuse it, keep the link, leave the target's dev.json as it was and create no lock
  // there.
  const Case cases[] = {
      {".corvix", state_dir, elsewhere.path()},
      {"dev.json", state_dir / "dev.json", elsewhere / "dev.json"},
      {"dev.lock", state_dir / "dev.lock", elsewhere / "dev.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing: both the state directory and the link target are rebuilt.
    fs::remove_all(state_dir);
    fs::remove_all(elsewhere.path());
    write_file(elsewhere / "dev.json", "left by another project");
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);

    const auto error = app_error_of([&] { preview.run(); });
    EXPECT_EQ(error.code(), "APP-DEV-STATE");
    EXPECT_EQ(error.message(), "本地开发状态路径不能是符号链接：" + c.link.string());
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(read_file(elsewhere / "dev.json"), "left by another project");
    EXPECT_FALSE(fs::exists(elsewhere / "dev.lock"));
  }

  // Nor do the write and the removal of the state file go through a linked
  // `.corvix`.
  fs::remove_all(state_dir);
  write_file(elsewhere / "dev.json", "{\"supervisor_pid\": " + std::to_string(::getpid()) + "}");
  fs::create_symlink(elsewhere.path(), state_dir);
  // The target's state names this process as supervisor, so only the link check stops
  // _remove_state from deleting it.
  preview.service._remove_state(preview.fixture.project(), ::getpid());
  EXPECT_TRUE(fs::exists(elsewhere / "dev.json"));
  // Writing through the linked directory fails with APP-DEV-STATE, and the target keeps its
  // content.
  EXPECT_EQ(app_error_of([&] { preview.service._write_state(preview.fixture.project(), {}); }).code(),
            "APP-DEV-STATE");
  EXPECT_EQ(read_file(elsewhere / "dev.json"), "{\"supervisor_pid\": " + std::to_string(::getpid()) + "}");
}

TEST(Run, ABadManifestIsReportedBeforeABusyPort) {
  Preview preview;
  RawListener busy;
  preview.backend_port = busy.port();
  // A truncated package.json is reported as a project error even though the backend port is busy,
  // so the manifest is read before any port is checked.
  write_file(preview.fixture.project() / "frontend" / "package.json", "{");
  EXPECT_EQ(app_error_of([&] { preview.run(); }).code(), "APP-DEV-PROJECT");
  // With a valid manifest, the busy given port is reported next.
  write_file(preview.fixture.project() / "frontend" / "package.json", R"({"packageManager": "pnpm@9.12.3"})");
  const auto error = app_error_of([&] { preview.run(); });
  EXPECT_EQ(error.code(), "APP-DEV-PORT");
  EXPECT_EQ(error.message(), "端口 " + std::to_string(busy.port()) + " 已被占用或无法绑定。");
}

TEST(Run, AnInterruptDuringAnInstallStopsItAndReachesTheCallerWithoutTheStopLine) {
  Preview preview;
  preview.system->extra_env["DEV_FIXTURE_SLOW"] = "backend_install";
  // The slow install creates slow-started in the fixture's pid directory, and interrupt_when turns
  // that into SIGINT, so the interrupt arrives mid-install.
  const fs::path started = preview.fixture.environment()["DEV_FIXTURE_PIDS"] + "/slow-started";
  preview.system->interrupt_when = [&] { return fs::exists(started) ? SIGINT : 0; };
  EXPECT_THROW(preview.run(), DevInterrupted);
  // An interrupt during preparation reaches the caller as DevInterrupted with no stop line, yet
  // the install's processes are still stopped.
  EXPECT_EQ(preview.out.str(), "");
  EXPECT_FALSE(preview.fixture.recorded_pids("uv").empty());
  preview.expect_nothing_left();
}

TEST(Run, AnInterruptWhileTheBackendStartsStopsItAndTheFrontendNeverStarts) {
  Preview preview;
  preview.system->extra_env["DEV_FIXTURE_BACKEND_DELAY"] = "30";
  // The 0.25 s sleep marks the backend start-up wait, and a 30 s backend delay keeps the backend
  // unready, so the interrupt comes before the frontend starts.
  preview.system->on_sleep = [&](std::size_t) {
    if (preview.system->sleeps.back() == 0.25) preview.system->interrupt_signal = SIGTERM;
  };
  preview.run();
  // The run returns normally; only the stop line appears, because the started line never came.
  EXPECT_EQ(preview.out.str(), "\n正在停止本地开发预览。\n");
  EXPECT_TRUE(preview.fixture.recorded_pids("frontend").empty());
  preview.expect_nothing_left();
}

TEST(Run, ABackendKilledBySigkillEndsTheRunAndTheFrontendIsStoppedToo) {
  Preview preview;
  bool killed = false;
  // On the first watch sleep, the backend pid is read from the live state file and killed with
  // SIGKILL, which cannot be caught.
  preview.system->on_sleep = [&](std::size_t) {
    if (preview.system->sleeps.back() != 0.5 || killed) return;
    killed = true;
    const Json state = support::read_json_file(preview.state());
    ::kill(static_cast<pid_t>(state["backend_pid"].get<long long>()), SIGKILL);
  };
  const auto error = app_error_of([&] { preview.run(); });
  EXPECT_EQ(error.code(), "APP-DEV-RUNTIME");
  // A backend killed by SIGKILL during the watch is reported with exit code -9.
  EXPECT_EQ(error.message(), "本地开发进程异常退出，退出码：-9。");
  // The reloader's worker outlived it; the stop took it with the group.
  EXPECT_EQ(preview.fixture.recorded_pids("backend").size(), 2u);
  preview.expect_nothing_left();
}

}  // namespace
}  // namespace corvix::app::services::dev::testing
