// corvix app init / push / probe, run as a child process against real
// repositories.
#include <gtest/gtest.h>

#include "corvix/support/json.h"

#include "corvix/support/process.h"
#include "host/corvix_command.h"
#include "testing/fixtures.h"
#include "testing/git_http_server.h"
#include "testing/git_sandbox.h"

namespace {

using corvix::testing::run_corvix;

namespace fs = std::filesystem;
using corvix::support::Environment;
using corvix::support::run_process;
using Json = ::corvix::support::Json;

class AppRepositoryCommands : public ::testing::Test {
 protected:
  AppRepositoryCommands() { corvix::testing::make_bare(bare_); }
  corvix::testing::GitSandbox sandbox_;
  corvix::testing::TempDir dir_;
  fs::path bare_ = dir_ / "platform" / "app.git";
  fs::path project_ = dir_ / "project";
};

TEST_F(AppRepositoryCommands, InitPushProbe) {
  auto init = run_corvix({"app", "init", project_.string(), "--repo-url", bare_.string(), "--credential-username",
                          "alice", "--json"});
  ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
  EXPECT_EQ(Json::parse(init.out).dump(), R"({"git_created":true,"previous_origin":null,"remote_branch":"main",)"
                                          R"("remote_branch_sha":null,"remote_branch_exists":false})");
  EXPECT_EQ(corvix::testing::git(project_, {"config", "credential." + bare_.string() + ".username"}), "alice");

  corvix::testing::write_file(project_ / ".gitignore", ".corvix/\n");
  corvix::testing::write_file(project_ / ".corvix" / "app.json", "{}\n");
  corvix::testing::write_file(project_ / "index.html", "<h1>hi</h1>\n");
  auto push = run_corvix({"app", "push", project_.string(), "--repo-url", bare_.string(), "--message", "first", "--json"});
  ASSERT_EQ(push.exit_code, 0) << push.out << push.err;
  const Json pushed = Json::parse(push.out);
  EXPECT_EQ(pushed["pushed"], true);
  EXPECT_EQ(pushed["committed"], true);
  EXPECT_EQ(corvix::testing::git(bare_, {"rev-parse", "main"}), pushed["commit_sha"]);

  auto probe = run_corvix({"app", "probe", project_.string(), "--repo-url", bare_.string(), "--json"});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(Json::parse(probe.out)["remote_branch_sha"], pushed["commit_sha"]);

  auto again = run_corvix({"app", "push", project_.string(), "--repo-url", bare_.string(), "--message", "noop"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Json::parse(again.out)["pushed"], false);  // a record without message prints as JSON
}

TEST_F(AppRepositoryCommands, InjectionIsRefusedWithACodeAndNothingRuns) {
  const fs::path marker = dir_ / "x";
  for (const auto& flag : {std::string("--repo-url"), std::string("--repo-url=")}) {
    std::vector<std::string> args{"app", "init", project_.string()};
    const std::string value = "--upload-pack=touch " + marker.string() + ";false";
    if (flag.back() == '=') {
      args.push_back(flag + value);
    } else {
      args.insert(args.end(), {flag, value});
    }
    args.push_back("--json");
    auto r = run_corvix(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(Json::parse(r.out)["error"]["code"], "GIT-INVALID-URL");
  }
  auto branch = run_corvix({"app", "init", project_.string(), "--repo-url", bare_.string(), "--branch", "--force"});
  EXPECT_EQ(branch.exit_code, 1);
  EXPECT_EQ(branch.err.rfind("GIT-INVALID-BRANCH: ", 0), 0u) << branch.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(project_));
}

TEST_F(AppRepositoryCommands, ProbeWithUsernameTakesTheTokenFromTheEnvironment) {
  const std::string tip = corvix::testing::commit_to_bare(bare_, "main", {{"a", "1"}});
  corvix::testing::GitHttpServer server({.root = dir_ / "platform", .basic_credentials = std::pair{"alice", "tok-9f8e7d"}});
  fs::create_directories(project_);
  const std::vector<std::string> args{"app", "probe", project_.string(), "--repo-url", server.url("app.git"),
                                      "--username", "alice", "--json"};

  auto ok = run_corvix(args, {.extra_env = {{"CORVIX_GIT_TOKEN", "tok-9f8e7d"}}});
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_EQ(Json::parse(ok.out)["remote_branch_sha"], tip);

  auto wrong = run_corvix(args, {.extra_env = {{"CORVIX_GIT_TOKEN", "nope-nope"}}});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(Json::parse(wrong.out)["error"]["code"], "GIT-002");
  EXPECT_EQ(wrong.out.find("nope-nope"), std::string::npos);

  corvix::testing::ScopedEnv no_token("CORVIX_GIT_TOKEN", std::nullopt);
  auto missing = run_corvix(args);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(Json::parse(missing.out)["error"]["message"], "Vantry 返回的 Git 凭据不完整。");
}

TEST_F(AppRepositoryCommands, UsageErrors) {
  EXPECT_EQ(run_corvix({"app", "init", project_.string()}).exit_code, 2);
  EXPECT_EQ(run_corvix({"app", "push", project_.string(), "--repo-url", bare_.string()}).exit_code, 2);
  EXPECT_EQ(run_corvix({"app", "push", (dir_ / "missing").string(), "--repo-url", bare_.string(), "--message", "m"})
                .exit_code,
            2);
  EXPECT_EQ(run_corvix({"app", "probe", project_.string(), "--repo-url", bare_.string()}).exit_code, 2);
  EXPECT_EQ(run_corvix({"app", "probe", "--help"}).exit_code, 0);
}

}  // namespace
