#include "corvix/support/json_text.h"
#include "dev_fixture.h"

namespace corvix::app::services::dev::testing {
namespace {

using corvix::testing::write_script;

// A project root and a uv that records its arguments and working directory
// and leaves an interpreter behind, or exits with `uv_status`.
struct Virtualenv : ::testing::Test {
  ServiceWorld world;
  TempDir dir;
  fs::path root = dir / "project";
  fs::path uv = dir / "bin" / "uv";

  Virtualenv() {
    fs::create_directories(root);
    write_script(uv, "printf '%s\\n' \"$PWD\" \"$@\" > '" + (dir / "uv-args").string() +
                         "'\n[ -n \"$UV_FAIL\" ] && exit \"$UV_FAIL\"\nmkdir -p .venv/bin && : > .venv/bin/python");
  }
  std::string uv_args() const { return corvix::testing::read_file(dir / "uv-args"); }
};

TEST_F(Virtualenv, AnExistingInterpreterIsReturnedWithoutReadingOrRunningAnything) {
  write_file(root / ".venv" / "bin" / "python", "");
  EXPECT_EQ(world.service._ensure_virtualenv(root, uv.string()), (root / ".venv" / "bin" / "python").string());
  EXPECT_FALSE(fs::exists(dir / "uv-args"));
}

TEST_F(Virtualenv, AMissingInterpreterIsCreatedForTheTrimmedVersion) {
  write_file(root / ".python-version", "3.12\n");
  fs::create_directories(root / ".venv" / "bin");
  fs::create_symlink(dir / "gone", root / ".venv" / "bin" / "python");
  EXPECT_EQ(world.service._ensure_virtualenv(root, uv.string()), (root / ".venv" / "bin" / "python").string());
  EXPECT_EQ(uv_args(), root.string() + "\nvenv\n--python\n3.12\n.venv\n");
}

TEST_F(Virtualenv, AnEmptyVersionIsPassedAsItIsAndAFailingUvIsACommandError) {
  write_file(root / ".python-version", " \n\t");
  world.system->extra_env["UV_FAIL"] = "2";
  const auto error = app_error_of([&] { world.service._ensure_virtualenv(root, uv.string()); });
  EXPECT_EQ(uv_args(), root.string() + "\nvenv\n--python\n\n.venv\n");
  EXPECT_EQ(error.code(), "APP-DEV-COMMAND");
  EXPECT_EQ(error.message(), "Python 虚拟环境创建失败。 阶段：virtualenv_create，退出码：2。");
  EXPECT_EQ((*error.detail())["command"], uv.string() + " venv --python '' .venv");
}

TEST_F(Virtualenv, AMissingPythonVersionIsAProjectError) {
  const auto call = [&] { world.service._ensure_virtualenv(root, uv.string()); };
  const auto error = app_error_of(call);
  EXPECT_EQ(error.code(), "APP-DEV-PROJECT");
  EXPECT_EQ(error.message(), "项目缺少 .python-version。");
  EXPECT_TRUE(raises_with_cause<std::system_error>(call));
}

TEST_F(Virtualenv, OnWindowsTheInterpreterIsUnderScripts) {
  world.system->is_windows = true;
  write_file(root / ".venv" / "Scripts" / "python.exe", "");
  EXPECT_EQ(world.service._ensure_virtualenv(root, uv.string()),
            (root / ".venv" / "Scripts" / "python.exe").string());
}

// A frontend directory and a search path with the tools a case names.
struct PackageManager : ::testing::Test {
  ServiceWorld world;
  TempDir dir;
  fs::path frontend = dir / "frontend";

  void manifest(const std::string& text) { write_file(frontend / "package.json", text); }
  void tools(bool corepack, std::optional<std::string> pnpm_script) {
    fs::remove_all(dir / "bin");
    fs::create_directories(dir / "bin");
    if (corepack) write_script(dir / "bin" / "corepack", "exit 0");
    if (pnpm_script) write_script(dir / "bin" / "pnpm", *pnpm_script);
    world.system->extra_env["PATH"] = (dir / "bin").string();
  }
};

TEST_F(PackageManager, CorepackRunsThePinnedPnpmWithoutAskingAnyPnpm) {
  manifest(R"({"packageManager": "pnpm@9.12.3"})");
  tools(true, "echo 8.0.0");
  const Json record = world.service._resolve_package_manager(frontend);
  EXPECT_EQ(support::dump_compact(record),
            support::dump_compact(Json{{"command", Json::array({(dir / "bin" / "corepack").string(), "pnpm"})},
                                       {"package_manager", "pnpm"},
                                       {"package_manager_version", "9.12.3"},
                                       {"package_manager_via", "corepack"}}));
  EXPECT_TRUE(world.system->runs.empty());
}

TEST_F(PackageManager, OnlyAnExactPnpmVersionIsAccepted) {
  tools(true, std::nullopt);
  for (const char* value : {R"("pnpm@9.12")", R"("pnpm@9.12.3-rc.1")", R"("PNPM@9.12.3")", R"("yarn@4.1.0")",
                                  R"(" pnpm@9.12.3")", R"("pnpm@9.12.3 ")", R"("pnpm@9.12.3+sha512.abc")",
                                  R"("pnpm@9..3")", R"("pnpm@٩.١.٣")", "9", "null"}) {
    manifest(std::string(R"({"packageManager": )") + value + "}");
    const auto error = app_error_of([&] { world.service._resolve_package_manager(frontend); });
    EXPECT_EQ(error.code(), "APP-DEV-PACKAGE-MANAGER") << value;
    EXPECT_EQ(error.message(), "frontend/package.json 的 packageManager 必须为 pnpm@<完整版本>。") << value;
  }
  for (const std::string& text : {std::string("{}"), std::string("[1]")}) {
    manifest(text);
    EXPECT_EQ(app_error_of([&] { world.service._resolve_package_manager(frontend); }).code(), "APP-DEV-PACKAGE-MANAGER");
  }
}

TEST_F(PackageManager, AnUnreadableManifestIsAProjectError) {
  tools(true, std::nullopt);
  for (const std::optional<std::string>& text : {std::optional<std::string>("{"), std::optional<std::string>()}) {
    if (text) manifest(*text);
    const auto error = app_error_of([&] { world.service._resolve_package_manager(frontend); });
    EXPECT_EQ(error.code(), "APP-DEV-PROJECT");
    EXPECT_EQ(error.message(), "无法读取 frontend/package.json。");
    fs::remove(frontend / "package.json");
  }
}

TEST_F(PackageManager, AnInstalledPnpmOfThePinnedVersionIsRunDirectly) {
  manifest(R"({"packageManager": "pnpm@9.12.3"})");
  tools(false, "[ \"$1\" = --version ] && [ \"$PWD\" = '" + frontend.string() + "' ] && printf '9.12.3\\r\\n'");
  const Json record = world.service._resolve_package_manager(frontend);
  EXPECT_EQ(record["command"], Json::array({(dir / "bin" / "pnpm").string()}));
  EXPECT_EQ(record["package_manager_via"], "direct");
  ASSERT_EQ(world.system->runs.size(), 1u);
  EXPECT_EQ(world.system->runs[0].timeout, std::chrono::duration<double>(10));
}

TEST_F(PackageManager, AnotherOrUnknownVersionIsAMismatchWithDetail) {
  manifest(R"({"packageManager": "pnpm@9.12.3"})");
  struct Case {
    std::string script, actual, shown;
  };
  for (const Case& c : {Case{"echo 8.15.1", "8.15.1", "8.15.1"}, Case{"echo 9.12.3; exit 1", "", "未知版本"}}) {
    tools(false, c.script);
    const auto error = app_error_of([&] { world.service._resolve_package_manager(frontend); });
    EXPECT_EQ(error.code(), "APP-DEV-PACKAGE-MANAGER");
    EXPECT_EQ(error.message(), "现有 pnpm 为 " + c.shown + "，项目要求 9.12.3。");
    EXPECT_EQ(error.fix_hint(), "启用 Corepack，或安装与 frontend/package.json 完全匹配的 pnpm。");
    EXPECT_EQ(support::dump_compact(*error.detail()),
              support::dump_compact(Json{{"required_version", "9.12.3"}, {"actual_version", c.actual}}));
  }
}

TEST_F(PackageManager, NoPnpmAtAllOrAProbeThatFailsIsAToolError) {
  manifest(R"({"packageManager": "pnpm@9.12.3"})");
  tools(false, std::nullopt);
  auto error = app_error_of([&] { world.service._resolve_package_manager(frontend); });
  EXPECT_EQ(error.code(), "APP-DEV-TOOL");
  EXPECT_EQ(error.message(), "未检测到 corepack 或 pnpm 9.12.3，请启用 Corepack 后重试。");

  tools(false, "exit 0");
  world.system->runner = [](const support::ProcessOptions& options) -> support::ProcessResult {
    throw support::ProcessTimeout(*options.timeout);
  };
  const auto call = [&] { world.service._resolve_package_manager(frontend); };
  error = app_error_of(call);
  EXPECT_EQ(error.code(), "APP-DEV-TOOL");
  EXPECT_EQ(error.message(), "无法检测现有 pnpm 版本。");
  EXPECT_TRUE(raises_with_cause<support::ProcessTimeout>(call));
}

}  // namespace
}  // namespace corvix::app::services::dev::testing
