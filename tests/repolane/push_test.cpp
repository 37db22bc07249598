#include <gtest/gtest.h>

#include "repolane/repolane_fixture.h"

namespace corvix::app::services::repolane {
namespace {

namespace fs = std::filesystem;
using corvix::testing::commit_to_bare;
using corvix::testing::write_file;
using corvix::testing::write_script;

class Push : public RepoWorld {
 protected:
  void SetUp() override {
    service_.initialize(project_, {.repo_url = remote_url()});
    write_file(project_ / ".gitignore", ".corvix/\n");
    write_file(project_ / ".corvix" / "app.json", "{\"app\": \"demo\"}\n");
    write_file(project_ / "src" / "页面.tsx", "export {}\n");
  }
  Json push(const std::string& message = "publish") {
    return service_.push_all(project_, {.repo_url = remote_url(), .message = message});
  }
  std::string remote_tip() {
    auto r = corvix::testing::git_result(bare_, {"rev-parse", "--verify", "--quiet", "refs/heads/main"});
    return corvix::support::trim(r.out);
  }
};

TEST_F(Push, FirstPushCreatesTheBranchAndSecondPushHasNothingToDo) {
  const Json first = push();
  const std::string head = git({"rev-parse", "HEAD"});
  EXPECT_EQ(first.dump(), R"({"commit_sha":")" + head + R"(","remote_commit_sha":")" + head +
                              R"(","committed":true,"pushed":true})");
  EXPECT_EQ(remote_tip(), head);
  EXPECT_EQ(corvix::testing::git(bare_, {"ls-tree", "-r", "--name-only", "-z", "main"}),
            std::string(".gitignore\0src/页面.tsx\0", 26));
  EXPECT_EQ(git({"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");

  const Json second = push();
  EXPECT_EQ(second["commit_sha"], head);
  EXPECT_EQ(second["remote_commit_sha"], head);
  EXPECT_EQ(second["committed"], false);
  EXPECT_EQ(second["pushed"], false);
}

TEST_F(Push, TheTokenVariableReachesNeitherGitNorItsHooks) {
  corvix::testing::ScopedEnv token("CORVIX_GIT_TOKEN", "tok-hook-secret");
  const fs::path seen = dir_ / "seen";
  for (const char* hook : {"pre-commit", "pre-push"}) {
    write_script(project_ / ".git" / "hooks" / hook,
                 "echo \"" + std::string(hook) + "=${CORVIX_GIT_TOKEN-unset}\" >> '" + seen.string() + "'");
  }
  EXPECT_EQ(push()["pushed"], true);
  EXPECT_EQ(corvix::testing::read_file(seen), "pre-commit=unset\npre-push=unset\n");
}

TEST_F(Push, BindingFileMustStayOutOfGit) {
  fs::remove(project_ / ".gitignore");
  auto e = expect_app_error("APP-BINDING-TRACKED", [&] { push(); });
  EXPECT_EQ(e.message(), ".corvix/app.json 是本地绑定文件，禁止进入 Git 提交。");
  EXPECT_EQ(e.fix_hint(), "在项目 .gitignore 中加入 .corvix/；如已跟踪，请先从 Git 索引移除。");
  EXPECT_EQ(remote_tip(), "");

  // Ignored but already tracked.
  write_file(project_ / ".gitignore", ".corvix/\n");
  git({"add", "-f", ".corvix/app.json"});
  git({"commit", "-q", "-m", "oops"});
  expect_app_error("APP-BINDING-TRACKED", [&] { push(); });
  EXPECT_EQ(remote_tip(), "");

  // Absent: no check at all.
  git({"rm", "-q", "--cached", ".corvix/app.json"});
  fs::remove_all(project_ / ".corvix");
  EXPECT_EQ(push()["pushed"], true);
}

TEST_F(Push, RemoteAdvancedFromAnotherCloneIsRefused) {
  push();
  const std::string other = commit_to_bare(bare_, "main", {{"theirs.txt", "x\n"}});
  write_file(project_ / "mine.txt", "y\n");
  auto e = expect_app_error("GIT-003", [&] { push(); });
  EXPECT_EQ(e.message(), "远端 main 包含本地尚未合并的提交，已拒绝非 fast-forward 推送。");
  EXPECT_EQ(e.fix_hint(), "先合并 origin/main 后重试；禁止使用 force push。");
  EXPECT_EQ(remote_tip(), other);
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "publish");  // the local commit stays
}

TEST_F(Push, RejectedPushIsClassified) {
  write_script(bare_ / "hooks" / "pre-receive", "echo 'policy says no' >&2; exit 1");
  auto e = expect_app_error("GIT-003", [&] { push(); });
  EXPECT_EQ(e.message(), "远端 main 已领先，已拒绝非 fast-forward 推送。");
  EXPECT_EQ(remote_tip(), "");
}

TEST_F(Push, RepositoryStates) {
  corvix::testing::TempDir plain;
  EXPECT_EQ(error_code_of([&] { service_.push_all(plain.path(), {.repo_url = remote_url(), .message = "m"}); }),
            "GIT-NOT-INITIALIZED");
  EXPECT_EQ(error_code_of([&] {
              service_.push_all(project_, {.repo_url = "https://git.example.com/other.git", .message = "m"});
            }),
            "GIT-ORIGIN-MISMATCH");
  fs::remove_all(project_ / "src");
  fs::remove(project_ / ".gitignore");
  fs::remove_all(project_ / ".corvix");
  auto e = expect_app_error("GIT-NO-COMMIT", [&] { push(); });
  EXPECT_EQ(e.message(), "当前项目没有可推送的 Git commit。");
}

TEST_F(Push, MessageReachesGitAsOneArgumentAndMergesAreConcluded) {
  const std::string message = "--amend\nsecond line; $(touch x)";
  push(message);
  EXPECT_EQ(git({"log", "-1", "--format=%B"}), message);
  EXPECT_FALSE(fs::exists(project_ / "x"));

  git({"checkout", "-q", "-b", "side"});
  git({"commit", "-q", "--allow-empty", "-m", "side"});
  git({"checkout", "-q", "main"});
  git({"merge", "-q", "--no-ff", "--no-commit", "side"});
  ASSERT_EQ(git({"status", "--porcelain"}), "");
  const Json result = push("merge side");
  EXPECT_EQ(result["committed"], true);
  EXPECT_EQ(result["pushed"], true);
  EXPECT_EQ(git({"rev-list", "--parents", "-n", "1", "HEAD"}).size(), 3u * 40 + 2);
}

}  // namespace
}  // namespace corvix::app::services::repolane
