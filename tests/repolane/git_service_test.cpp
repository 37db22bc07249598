#include <gtest/gtest.h>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "corvix/app/services/tolvane.h"
#include "repolane/repolane_fixture.h"
#include "testing/fixtures.h"

namespace corvix::app::services::repolane {
namespace {

using corvix::testing::TempDir;
using corvix::testing::write_script;

// A Linux machine whose status check gives a fixed record.
class FixedTolvane : public tolvane::TolvaneService {
 public:
  explicit FixedTolvane(Json record) : TolvaneService({.system = "Linux", .machine = "x86_64"}), record_(std::move(record)) {}
  Json check() override {
    ++checks;
    return record_;
  }
  int checks = 0;

 private:
  Json record_;
};

Json status_record(bool ready, const std::string& message, Json git_path = nullptr) {
  Json r = Json::object();
  r["ready"] = ready;
  r["status"] = ready ? "ready" : "missing";
  r["platform"] = "linux";
  r["architecture"] = "x64";
  r["translated"] = false;
  r["git_path"] = git_path;
  r["detected_via"] = ready ? Json("path") : Json(nullptr);
  r["git_version"] = ready ? Json("2.39.5") : Json(nullptr);
  r["minimum_version"] = "2.30.0";
  r["install_method"] = nullptr;
  r["message"] = message;
  return r;
}

TEST(GitServiceSetUp, BuildsItsOwnCollaboratorsOrTakesTheGivenOnes) {
  GitService plain;
  ASSERT_NE(plain.runner, nullptr);
  ASSERT_NE(plain.environment_service, nullptr);
  EXPECT_EQ(plain.runner->timeout, 120.0);
  EXPECT_EQ(plain.runner->executable, "git");
  GitService other;
  EXPECT_NE(plain.runner.get(), other.runner.get());

  auto runner = std::make_unique<GitRunner>(GitRunnerOptions{.timeout = 7});
  GitRunner* given = runner.get();
  auto tolvane_service = std::make_unique<FixedTolvane>(status_record(true, "Git 环境已就绪。", "/usr/bin/git"));
  tolvane::TolvaneService* given_tolvane = tolvane_service.get();
  GitService with({.runner = std::move(runner), .environment_service = std::move(tolvane_service)});
  EXPECT_EQ(with.runner.get(), given);
  EXPECT_EQ(with.environment_service.get(), given_tolvane);
}

TEST(GitServiceSetUp, EnsureEnvironmentPointsTheRunnerAtTheGitFound) {
  GitService service({.environment_service = std::make_unique<FixedTolvane>(
                          status_record(true, "Git 环境已就绪。", "/opt/git/bin/git"))});
  const Json record = service.ensure_environment();
  EXPECT_EQ(record, status_record(true, "Git 环境已就绪。", "/opt/git/bin/git"));
  EXPECT_EQ(service.runner->executable, "/opt/git/bin/git");
}

TEST(GitServiceSetUp, EnsureEnvironmentRaisesGit001WithTheRecord) {
  const std::string hint = "执行 corvix app ensure-git --install --json，并按返回状态完成权限或系统确认。";
  // install (the default) on Linux: ensure answers "platform_unsupported".
  GitService linux_service({.environment_service = std::make_unique<FixedTolvane>(status_record(false, "未检测到可用 Git。"))});
  auto e = expect_app_error("GIT-001", [&] { linux_service.ensure_environment(); });
  EXPECT_EQ(e.message(), "当前平台只检测 Git，不自动安装系统软件。");
  EXPECT_EQ(e.fix_hint(), hint);
  ASSERT_TRUE(e.detail());
  EXPECT_EQ((*e.detail())["status"], "platform_unsupported");
  EXPECT_EQ(linux_service.runner->executable, "git");
  EXPECT_THROW(linux_service.ensure_environment(), domain::GitUnavailableError);

  // install false hands back the check's own record.
  e = expect_app_error("GIT-001", [&] { linux_service.ensure_environment({.install = false}); });
  EXPECT_EQ(e.message(), "未检测到可用 Git。");
  EXPECT_EQ(*e.detail(), status_record(false, "未检测到可用 Git。"));

  GitService silent({.environment_service = std::make_unique<FixedTolvane>(status_record(false, ""))});
  e = expect_app_error("GIT-001", [&] { silent.ensure_environment({.install = false}); });
  EXPECT_EQ(e.message(), "本机 Git 环境未就绪。");
}

class FakeGitVersion : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FakeGitVersion, VersionGate) {
  struct Case {
    const char* output;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"git version 2.30.0", "", ""},
      {"git version 2.45.1.windows.1", "", ""},
      {"git version 2.29.9", "GIT-001", "Git 版本过低：2.29.9，最低要求 2.30。"},
      {"git version 2.3", "GIT-001", "Git 版本过低：2.3.0，最低要求 2.30。"},
      {"hello", "GIT-001", "无法解析 Git 版本：hello"},
  };
  for (const auto& c : cases) {
    OpenGitService service({.runner = std::make_unique<GitRunner>(GitRunnerOptions{.executable = (dir_ / "git").string()})});
    write_script(dir_ / "git", std::string("echo '") + c.output + "'");
    try {
      service._ensure_git(dir_.path());
      EXPECT_STREQ(c.code, "") << c.output;
    } catch (const domain::GitUnavailableError& e) {
      EXPECT_EQ(e.code(), c.code) << c.output;
      EXPECT_EQ(e.message(), c.message);
      EXPECT_FALSE(e.fix_hint());
    }
  }
  write_script(dir_ / "git", "echo broken >&2; exit 3");
  OpenGitService failing({.runner = std::make_unique<GitRunner>(GitRunnerOptions{.executable = (dir_ / "git").string()})});
  EXPECT_EQ(error_code_of([&] { failing._ensure_git(dir_.path()); }), "GIT-010");
}

}  // namespace
}  // namespace corvix::app::services::repolane
