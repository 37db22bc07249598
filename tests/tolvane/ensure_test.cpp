/*
 * Tests TolvaneService::ensure through ScriptedTolvane, a subclass whose check() hands out queued
 * records and whose two install flows only record how they were called. ensure calls check() first
 * and returns that record when Git is ready or no install is asked for. It reports platforms other
 * than Windows and macOS as unsupported and otherwise runs the platform's flow. A flow result that
 * carries a status is merged without a second check; otherwise a second check must find Git ready,
 * or GIT-VERIFY-FAILED is raised.
 */
#include <gtest/gtest.h>

#include <deque>

#include "corvix/app/domain/exceptions.h"
#include "corvix/support/json_text.h"
#include "tolvane_fixture.h"

namespace corvix::app::services::tolvane {
namespace {

// Answers check() from a script of records and records what the install
// flows were asked.
class ScriptedTolvane : public TolvaneService {
 public:
  ScriptedTolvane() : TolvaneService({.environ = Environment{}}) {}
  // Each test queues one record per check() that ensure is expected to make. `checks` counts the
  // calls so a test can assert that no second check happened.
  GitStatusRecord check() override {
    ++checks;
    Json next = records.front();
    records.pop_front();
    return next;
  }
  InstallResult _install_windows(const std::string& architecture) override {
    calls.push_back("windows " + architecture);
    return result;
  }
  // The call is recorded before the optional throw, so the calls log shows the flow was reached
  // even when it fails.
  InstallResult _install_macos(const std::string& architecture, bool translated) override {
    calls.push_back("macos " + architecture + (translated ? " translated" : " native"));
    if (raise) throw domain::AppGitError("GIT-INSTALL-FAILED", "安装失败");
    return result;
  }
  std::deque<Json> records;
  InstallResult result;
  std::vector<std::string> calls;
  int checks = 0;
  bool raise = false;
};

// Builds a check() record with keys in a fixed insertion order, which the key-order and
// dump_compact comparisons depend on. Only status "ready" sets ready and fills the Git fields;
// otherwise they are null. The architecture is always arm64, which is why recorded flow calls end
// in "arm64".
Json record(const std::string& platform, const std::string& status, bool translated = false) {
  const bool ready = status == "ready";
  Json r = Json::object();
  r["ready"] = ready;
  r["status"] = status;
  r["platform"] = platform;
  r["architecture"] = "arm64";
  r["translated"] = translated;
  r["git_path"] = ready ? Json("/opt/homebrew/bin/git") : Json(nullptr);
  r["detected_via"] = ready ? Json("standard_location") : Json(nullptr);
  r["git_version"] = ready ? Json("2.47.0") : Json(nullptr);
  r["minimum_version"] = "2.30.0";
  r["install_method"] = nullptr;
  r["message"] = ready ? "Git 环境已就绪。" : "未检测到可用 Git。";
  return r;
}

// A ready record is returned as is whether or not install is set. A missing record with default
// options is also returned unchanged, and no flow runs.
TEST(Ensure, ReturnsTheFirstRecordWhenReadyOrNotAskedToInstall) {
  for (bool install : {false, true}) {
    ScriptedTolvane s;
    s.records = {record("macos", "ready")};
    EXPECT_EQ(s.ensure({.install = install}), record("macos", "ready"));
    EXPECT_TRUE(s.calls.empty());
  }
  ScriptedTolvane s;
  s.records = {record("macos", "missing")};
  EXPECT_EQ(s.ensure(), record("macos", "missing"));
  EXPECT_TRUE(s.calls.empty());
}

// For linux only status and message are rewritten, and there is no second check. dump_compact
// compares the serialised text, so the key order must match too.
TEST(Ensure, OtherPlatformsAreReportedUnsupported) {
  ScriptedTolvane s;
  s.records = {record("linux", "missing")};
  Json expected = record("linux", "missing");
  expected["status"] = "platform_unsupported";
  expected["message"] = "当前平台只检测 Git，不自动安装系统软件。";
  EXPECT_EQ(support::dump_compact(s.ensure({.install = true})), support::dump_compact(expected));
  EXPECT_EQ(s.checks, 1);
}

// The flow result carries "status", so it is merged over the first record without re-checking.
// Existing keys keep their place and take the new values, new keys are appended at the end, and
// ready stays false.
TEST(Ensure, StoppedFlowMergesWithoutASecondCheck) {
  ScriptedTolvane s;
  s.records = {record("windows", "missing")};
  s.result = {{"status", "elevation_required"},
              {"install_method", "official_installer"},
              {"installer_url", "https://github.com/git-for-windows/x.exe"},
              {"installer_publisher", "CN=Johannes Schindelin"},
              {"message", "需要管理员权限。"}};
  Json out = s.ensure({.install = true});
  EXPECT_EQ(s.calls, std::vector<std::string>{"windows arm64"});
  EXPECT_EQ(s.checks, 1);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "status", "platform", "architecture", "translated", "git_path",
                                            "detected_via", "git_version", "minimum_version", "install_method",
                                            "message", "installer_url", "installer_publisher"}));
  EXPECT_EQ(out["ready"], false);
  EXPECT_EQ(out["status"], "elevation_required");
  EXPECT_EQ(out["install_method"], "official_installer");
  EXPECT_EQ(out["git_path"], nullptr);
}

// translated = true on the first record makes the macOS flow run as "translated". The result has
// no status, so a second check runs. The output is that second record with detected_via set to
// "installed", plus the flow's install_method and message.
TEST(Ensure, FinishedFlowIsVerifiedByASecondCheck) {
  ScriptedTolvane s;
  s.records = {record("macos", "version_unsupported", true), record("macos", "ready")};
  s.result = {{"install_method", "homebrew"}, {"message", "已通过 Homebrew 安装 Git。"}};
  Json out = s.ensure({.install = true});
  EXPECT_EQ(s.calls, std::vector<std::string>{"macos arm64 translated"});
  EXPECT_EQ(s.checks, 2);
  Json expected = record("macos", "ready");
  expected["detected_via"] = "installed";
  expected["install_method"] = "homebrew";
  expected["message"] = "已通过 Homebrew 安装 Git。";
  EXPECT_EQ(support::dump_compact(out), support::dump_compact(expected));
}

// The second check still reports a version problem, so ensure raises GIT-VERIFY-FAILED. Its detail
// holds the flow result under "installation" and the second record under "probe". FAIL() catches
// the case where nothing is thrown.
TEST(Ensure, StillUnusableAfterTheFlowRaisesVerifyFailed) {
  ScriptedTolvane s;
  s.records = {record("macos", "missing"), record("macos", "version_unsupported")};
  s.result = {{"install_method", "homebrew"}, {"message", "已安装。"}};
  try {
    s.ensure({.install = true});
    FAIL();
  } catch (const domain::AppGitError& e) {
    EXPECT_EQ(e.code(), "GIT-VERIFY-FAILED");
    EXPECT_EQ(e.message(), "Git 安装流程结束后仍未检测到满足版本要求的 Git。");
    EXPECT_EQ(e.fix_hint(), "核对系统安装状态后重新执行 corvix app ensure-git --install --json。");
    Json detail = Json::object();
    detail["installation"] = s.result;
    detail["probe"] = record("macos", "version_unsupported");
    EXPECT_EQ(support::dump_compact(*e.detail()), support::dump_compact(detail));
  }
}

// An AppGitError from the flow reaches the caller unchanged, and no verifying check follows.
TEST(Ensure, InstallFlowErrorsPassThroughWithoutASecondCheck) {
  ScriptedTolvane s;
  s.records = {record("macos", "missing")};
  s.raise = true;
  try {
    s.ensure({.install = true});
    FAIL();
  } catch (const domain::AppGitError& e) {
    EXPECT_EQ(e.code(), "GIT-INSTALL-FAILED");
  }
  EXPECT_EQ(s.checks, 1);
}

}  // namespace
}  // namespace corvix::app::services::tolvane
