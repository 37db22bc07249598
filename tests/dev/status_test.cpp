/*
 * Tests for the dev service's status report on a project root. The Status fixture starts two
 * sleeping child processes, a loopback HTTP server whose health path answers with a settable code,
 * and a raw listener standing in for the frontend port. It also builds a state record naming them,
 * with this test process as the supervisor. Each test stores a variant of that record in
 * .corvix/dev.json and reads status(root), a JSON object. The cases cover the not_running,
 * running, starting, stale, invalid and identity_mismatch outcomes, the order in which a defective
 * file is checked, probe order, key order of the merged record, path matching through links and on
 * Windows, and errors for bad project paths.
 */
#include "corvix/support/json_text.h"
#include "dev_fixture.h"
#include "testing/loopback_server.h"

namespace corvix::app::services::dev::testing {
namespace {

using corvix::testing::LoopbackServer;

// kUnreadable goes with unparseable files, kUnsupported with a bad shape or schema, and
// kMissingFields with bad pid or port fields.
constexpr const char* kUnreadable = "本地开发状态文件无法读取；不得把现有端口响应认定为当前项目。";
constexpr const char* kUnsupported = "本地开发状态文件格式不受支持；请重新执行 corvix app dev。";
constexpr const char* kMissingFields = "本地开发状态文件缺少有效的进程或端口信息；请重新执行 corvix app dev。";

// What a preview is made of: a supervisor (this process unless replaced), two
// children in sessions of their own, a health endpoint and a frontend port.
struct Status : ::testing::Test {
  ServiceWorld world;
  TempDir dir;
  fs::path root = dir.path();
  // Sleeping children give pids that are really alive, so the liveness probes succeed without
  // stubbing.
  std::unique_ptr<support::ChildProcess> backend = sleeper();
  std::unique_ptr<support::ChildProcess> frontend = sleeper();
  LoopbackServer health;
  RawListener frontend_listener;
  // The handler reads this on every request, so a test can set it to 503 before calling status().
  int health_status = 200;

  Status() {
    health.http().Get("/__vantry_healthz", [this](const httplib::Request&, httplib::Response& response) {
      response.status = health_status;
    });
    health.start();
  }

  // The default supervisor is this process, which is alive by construction; a gone pid makes the
  // record stale.
  Json state(long long supervisor = ::getpid()) const {
    Json s = Json::object();
    s["schema_version"] = 1;
    s["project_root"] = root.string();
    s["supervisor_pid"] = supervisor;
    s["backend_pid"] = backend->pid();
    s["frontend_pid"] = frontend->pid();
    s["backend_port"] = health.port();
    s["frontend_port"] = frontend_listener.port();
    s["started_at"] = "2026-03-01T08:15:30+00:00";
    return s;
  }
  // store() writes pretty-printed JSON; store_text() writes raw bytes, for files that are not
  // valid JSON.
  void store(const Json& s) { write_file(root / ".corvix" / "dev.json", support::dump_pretty(s)); }
  void store_text(const std::string& text) { write_file(root / ".corvix" / "dev.json", text); }
  Json status() { return world.service.status(root); }
};

TEST_F(Status, NoStateFileIsNotRunningWithTheExpectedPath) {
  // An absent file and a directory at the file's path both give the same 8-key not_running record
  // with the expected state_file path.
  for (const bool directory : {false, true}) {
    if (directory) fs::create_directories(root / ".corvix" / "dev.json");
    const Json record = status();
    EXPECT_EQ(support::dump_compact(record),
              support::dump_compact(Json{{"project_root", root.string()},
                                {"state_file", (root / ".corvix" / "dev.json").string()},
                                {"running", false},
                                {"active", false},
                                {"identity_verified", false},
                                {"ports_reused", false},
                                {"status", "not_running"},
                                {"message", "未找到当前项目的本地开发状态；不得仅凭已有端口或浏览器页面判断项目正在运行。"}}));
  }
}

TEST_F(Status, AllThreeAliveAndBothReadyIsRunningWithTheFullRecord) {
  Json s = state();
  store(s);
  const Json record = status();
  // There are 22 keys: six summary keys, then the stored fields in file order, then status, three
  // liveness flags, two readiness flags, two URLs and the message.
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"project_root", "state_file", "running", "active", "identity_verified",
                                      "ports_reused", "schema_version", "supervisor_pid", "backend_pid",
                                      "frontend_pid", "backend_port", "frontend_port", "started_at", "status",
                                      "supervisor_running", "backend_running", "frontend_running", "backend_ready",
                                      "frontend_ready", "backend_url", "frontend_url", "message"}));
  EXPECT_EQ(record["status"], "running");
  for (const char* key : {"running", "active", "identity_verified", "supervisor_running", "backend_running",
                          "frontend_running", "backend_ready", "frontend_ready"})
    EXPECT_EQ(record[key], true) << key;
  EXPECT_EQ(record["ports_reused"], false);
  EXPECT_EQ(record["backend_url"], "http://127.0.0.1:" + std::to_string(health.port()));
  EXPECT_EQ(record["frontend_url"], "http://127.0.0.1:" + std::to_string(frontend_listener.port()));
  EXPECT_EQ(record["backend_pid"], backend->pid());
  EXPECT_EQ(record["message"], "本地开发预览正在运行，项目身份已通过状态文件、进程和端口联合校验。");
}

TEST_F(Status, ABackendNotYetHealthyIsStarting) {
  // A 503 makes backend_ready false while all three processes live, which gives starting: active
  // is true, but running and identity_verified stay false.
  health_status = 503;
  store(state());
  const Json record = status();
  EXPECT_EQ(record["status"], "starting");
  EXPECT_EQ(record["active"], true);
  EXPECT_EQ(record["running"], false);
  EXPECT_EQ(record["identity_verified"], false);
  EXPECT_EQ(record["ports_reused"], false);
  EXPECT_EQ(record["backend_ready"], false);
  EXPECT_EQ(record["message"], "本地开发进程仍在运行，但前后端尚未全部就绪。");
}

TEST_F(Status, AGoneSupervisorIsStaleEvenWhileItsPortsAnswer) {
  // Waiting on /bin/true reaps it, so its pid names no live process.
  support::ChildProcess gone({.argv = {"/bin/true"}});
  gone.wait();
  store(state(gone.pid()));
  Json record = status();
  EXPECT_EQ(record["status"], "stale");
  EXPECT_EQ(record["active"], false);
  EXPECT_EQ(record["supervisor_running"], false);
  // ports_reused is true because the recorded ports still answer while the supervisor is gone.
  EXPECT_EQ(record["ports_reused"], true);
  EXPECT_EQ(record["message"], "记录中的开发进程已退出；即使原端口仍返回 HTTP 200，也不得视为当前项目。");

  // Nothing recorded alive and nothing answering: stale without reused ports.
  Json s = state(gone.pid());
  // With the children released and both ports pointed at closed ports, nothing answers, so stale
  // comes with ports_reused false.
  backend.reset();
  frontend.reset();
  s["backend_port"] = closed_port();
  s["frontend_port"] = closed_port();
  store(s);
  record = status();
  EXPECT_EQ(record["status"], "stale");
  EXPECT_EQ(record["ports_reused"], false);
  EXPECT_EQ(record["backend_running"], false);
}

TEST_F(Status, EveryProbeRunsInOrderEvenWhenTheFirstFails) {
  store(state(999999));
  // Every signal probe is refused with ESRCH. The three recorded signals, in supervisor, backend,
  // frontend order, show that a failed first probe does not cut the others short.
  world.system->signal_refusal = [](long long, int) -> std::optional<int> { return ESRCH; };
  status();
  ASSERT_EQ(world.system->signals.size(), 3u);
  EXPECT_EQ(world.system->signals[0].first, 999999);
  EXPECT_EQ(world.system->signals[1].first, backend->pid());
  EXPECT_EQ(world.system->signals[2].first, frontend->pid());
}

TEST_F(Status, DefectsOfTheFileAreRecordsInTheOrderOfTheChecks) {
  struct Case {
    std::string name;
    std::function<std::string(Json)> text;
    std::string status;
    std::string message;
  };
  auto with = [](const char* key, Json value) {
    return [key, value](Json s) {
      s[key] = value;
      return support::dump_pretty(s);
    };
  };
  auto without = [](const char* key) {
    return [key](Json s) {
      s.erase(key);
      return support::dump_pretty(s);
    };
  };
  // The cases show the check order. Readability comes first (empty, truncated, bad UTF-8, BOM),
  // then object shape and schema_version, then project_root, then the pid and port fields. Version
  // plus root both wrong yields the version error, and a foreign root plus a broken backend_pid
  // yields identity_mismatch.
  const std::vector<Case> cases = {
      {"empty", [](Json) { return std::string(); }, "invalid", kUnreadable},
      {"broken", [](Json) { return std::string("{\"schema_version\": 1"); }, "invalid", kUnreadable},
      {"not utf-8", [](Json s) { return support::dump_pretty(s) + "\xff"; }, "invalid", kUnreadable},
      {"bom", [](Json s) { return "\xef\xbb\xbf" + support::dump_pretty(s); }, "invalid", kUnreadable},
      {"array", [](Json) { return std::string("[1]"); }, "invalid", kUnsupported},
      {"version 2", with("schema_version", 2), "invalid", kUnsupported},
      {"version text", with("schema_version", "1"), "invalid", kUnsupported},
      {"no version", without("schema_version"), "invalid", kUnsupported},
      {"version and root wrong",
       [](Json s) {
         s["schema_version"] = 2;
         s["project_root"] = "/elsewhere";
         return support::dump_pretty(s);
       },
       "invalid", kUnsupported},
      {"other project",
       [](Json s) {
         s["project_root"] = "/elsewhere";
         s["backend_pid"] = "broken";
         return support::dump_pretty(s);
       },
       "identity_mismatch", "状态文件中的项目身份与当前目录不一致；不得使用其中的端口。"},
      {"root a number", with("project_root", 5), "identity_mismatch",
       "状态文件中的项目身份与当前目录不一致；不得使用其中的端口。"},
      {"no root", without("project_root"), "identity_mismatch",
       "状态文件中的项目身份与当前目录不一致；不得使用其中的端口。"},
      {"port 0", with("backend_port", 0), "invalid", kMissingFields},
      {"port -1", with("backend_port", -1), "invalid", kMissingFields},
      {"port 5173.0", with("backend_port", 5173.0), "invalid", kMissingFields},
      {"port text", with("backend_port", "5173"), "invalid", kMissingFields},
      {"pid true", with("frontend_pid", true), "invalid", kMissingFields},
      {"no supervisor", without("supervisor_pid"), "invalid", kMissingFields},
      {"port above 65535", with("frontend_port", 70000), "invalid", kMissingFields},
      {"pid beyond pid_t", with("backend_pid", 1LL << 40), "invalid", kMissingFields},
      {"pid beyond 64 bits", [](Json s) {
         std::string text = support::dump_pretty(s);
         const std::string from = "\"backend_pid\": " + s["backend_pid"].dump();
         // The raw text is edited because Json would not keep 18446744073709551615 as a signed
         // value; the service must still refuse it.
         return text.replace(text.find(from), from.size(), "\"backend_pid\": 18446744073709551615");
       }, "invalid", kMissingFields},
  };
  for (const auto& c : cases) {
    store_text(c.text(state()));
    world.system->signals.clear();
    const Json record = status();
    EXPECT_EQ(record["status"], c.status) << c.name;
    EXPECT_EQ(record["message"], c.message) << c.name;
    // Eight keys means the defective record's fields are never merged into the result.
    EXPECT_EQ(keys_of(record).size(), 8u) << c.name;
    // The signal log is cleared for each case, so any recorded signal would belong to this case.
    EXPECT_TRUE(world.system->signals.empty()) << c.name << ": a defective file is never probed";
  }
}

TEST_F(Status, VersionOneMayBeWrittenAsOnePointZeroOrTrue) {
  // schema_version accepts 1.0 and true as 1, unlike the pid and port fields, which must be strict
  // positive integers.
  for (const Json& version : {Json(1.0), Json(true)}) {
    Json s = state();
    s["schema_version"] = version;
    store(s);
    EXPECT_EQ(status()["status"], "running") << version.dump();
  }
}

TEST_F(Status, ExtraKeysComeThroughTheMergeInTheFilesOrder) {
  Json s = state();
  s["extra"] = "kept";
  s["state_file"] = "/stored/value";
  store(s);
  const Json record = status();
  const auto keys = keys_of(record);
  // The extra key lands right after started_at and before status.
  EXPECT_EQ(keys[12], "started_at");
  EXPECT_EQ(keys[13], "extra");
  EXPECT_EQ(keys[14], "status");
  EXPECT_EQ(keys[1], "state_file");
  // A stored state_file overrides the computed value but keeps the computed key's position at
  // index 1.
  EXPECT_EQ(record["state_file"], "/stored/value");
}

TEST_F(Status, TheSameDirectoryThroughALinkMatchesAndTheStoredTextIsShown) {
  const fs::path link = dir / "link";
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", link);
  root = root / "real";
  Json s = state();
  // The stored root reaches the same directory through a link with a trailing "/./", and it still
  // matches after resolution.
  s["project_root"] = link.string() + "/./";
  store(s);
  const Json record = world.service.status(link);
  EXPECT_EQ(record["status"], "running");
  // project_root echoes the stored text unchanged, while state_file uses the resolved real
  // directory.
  EXPECT_EQ(record["project_root"], link.string() + "/./");
  EXPECT_EQ(record["state_file"], (root / ".corvix" / "dev.json").string());
}

TEST_F(Status, OnWindowsLetterCaseAndSlashesDoNotMatter) {
  world.system->is_windows = true;
  // On Windows the liveness check runs a command. The fake answers every run with a one-line CSV
  // whose second field is argv[2] from its eighth character on.
  world.system->runner = [this](const support::ProcessOptions& options) {
    return support::ProcessResult{.exit_code = 0, .out = "\"x.exe\",\"" + options.argv[2].substr(7) + "\"\r\n", .err = ""};
  };
  root = dir / "Proj";
  fs::create_directories(root);
  Json s = state();
  std::string upper = root.string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  s["project_root"] = upper;
  store(s);
  const Json record = status();
  EXPECT_EQ(record["status"], "running");
  // Three runs: one per recorded process.
  EXPECT_EQ(world.system->runs.size(), 3u);
  // Normalisation lowercases the path and turns slashes into backslashes, so "/A/b" becomes
  // "\a\b".
  EXPECT_EQ(world.service._normalize_path("/A/b"), "\\a\\b");
}

TEST_F(Status, APathThatIsNoDirectoryIsAProjectError) {
  write_file(dir / "file", "");
  // A regular file and a missing path both raise APP-DEV-PROJECT naming the path as given, with no
  // hint.
  for (const fs::path& path : {dir / "file", dir / "missing" / "x"}) {
    const auto error = app_error_of([&] { world.service.status(path); });
    EXPECT_EQ(error.code(), "APP-DEV-PROJECT");
    EXPECT_EQ(error.message(), "项目目录不存在：" + path.string());
    EXPECT_FALSE(error.fix_hint());
  }
}

TEST_F(Status, WithoutAPathTheCurrentDirectoryAndATildeTheHomeAreExamined) {
  const fs::path before = fs::current_path();
  // The working directory is restored before the assertion, so the later steps see the original
  // directory.
  fs::current_path(root);
  const Json here = world.service.status();
  fs::current_path(before);
  EXPECT_EQ(here["project_root"], root.string());

  corvix::testing::ScopedEnv home("HOME", root.string());
  fs::create_directories(root / "proj");
  // "~" expands from HOME, so "~/proj" resolves under root.
  EXPECT_EQ(world.service.status("~/proj")["project_root"], (root / "proj").string());
}

TEST_F(Status, AProjectPathThatIsNotUtf8IsUnreadableNeverACrash) {
  // The \xff byte makes the path invalid UTF-8.
  root = dir / "bad\xff";
  fs::create_directories(root);
  store(state());
  const Json record = status();
  EXPECT_EQ(record["status"], "invalid");
  EXPECT_EQ(record["message"], kUnreadable);
  // The record reports the path with U+FFFD in place of the bad byte, so it can still be
  // serialised.
  EXPECT_EQ(record["project_root"], dir.path().string() + "/bad\ufffd");
  EXPECT_NO_THROW(support::dump_pretty(record));
}

TEST(PositiveInteger, OnlyIntegersAboveZero) {
  const std::vector<std::pair<Json, bool>> cases = {
      {Json(1), true},       {Json(5173u), true},  {Json(0), false},     {Json(-3), false},
      {Json(5173.0), false}, {Json(true), false},  {Json("5"), false},   {Json(nullptr), false},
      {Json::array(), false}, {Json::object(), false}};
  // Only JSON integers above zero pass, signed or unsigned; 5173.0, true, "5", null and containers
  // fail, and a null pointer is false.
  for (const auto& [value, expected] : cases) EXPECT_EQ(TestService::_is_positive_integer(&value), expected) << value;
  EXPECT_FALSE(TestService::_is_positive_integer(nullptr));
}

}  // namespace
}  // namespace corvix::app::services::dev::testing
