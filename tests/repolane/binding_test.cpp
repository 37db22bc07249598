#include <gtest/gtest.h>

#include "repolane/repolane_fixture.h"

namespace corvix::app::services::repolane {
namespace {

namespace fs = std::filesystem;
using corvix::testing::commit_to_bare;
using corvix::testing::make_repo_with_commit;
using corvix::testing::read_file;
using corvix::testing::write_file;

class Binding : public RepoWorld {
 protected:
  Json bind(const std::optional<std::string>& username = std::nullopt) {
    return service_.initialize(project_, {.repo_url = remote_url(), .credential_username = username});
  }
  std::string config_of(const std::string& key) { return git({"config", "--local", "--get-all", key}); }
  std::string upstream() {
    auto r = corvix::testing::git_result(project_, {"rev-parse", "--abbrev-ref", "main@{upstream}"});
    return r.exit_code == 0 ? corvix::support::trim(r.out) : "";
  }
};

TEST_F(Binding, FreshDirectoryAndNoRemoteBranch) {
  const Json result = bind();
  EXPECT_EQ(result.dump(), R"({"git_created":true,"previous_origin":null,"remote_branch":"main",)"
                           R"("remote_branch_sha":null,"remote_branch_exists":false})");
  EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_NE(git_status({"rev-parse", "--verify", "HEAD"}), 0);
  EXPECT_EQ(git({"remote", "get-url", "origin"}), remote_url());
  EXPECT_EQ(config_of("remote.origin.pushurl"), remote_url());
  EXPECT_EQ(upstream(), "");
  EXPECT_NE(git_status({"rev-parse", "--verify", "refs/remotes/origin/main"}), 0);
}

TEST_F(Binding, TakesOverTheRemoteBranchWithoutTouchingLocalFiles) {
  const std::string remote = commit_to_bare(
      bare_, "main", {{"数据/说明.md", "remote notes\n"}, {"*.md", "literal star\n"}, {"README.md", "remote readme\n"}});
  write_file(project_ / "README.md", "local readme\n");
  write_file(project_ / "notes.md", "local notes\n");

  const Json result = bind();
  EXPECT_EQ(result["git_created"], true);
  EXPECT_EQ(result["remote_branch_sha"], remote);
  EXPECT_EQ(result["remote_branch_exists"], true);

  EXPECT_EQ(git({"rev-parse", "HEAD"}), remote);
  EXPECT_EQ(upstream(), "origin/main");
  EXPECT_EQ(read_file(project_ / "数据" / "说明.md"), "remote notes\n");
  EXPECT_EQ(read_file(project_ / "*.md"), "literal star\n");
  EXPECT_EQ(read_file(project_ / "README.md"), "local readme\n");
  EXPECT_EQ(read_file(project_ / "notes.md"), "local notes\n");
  EXPECT_EQ(git({"status", "--porcelain"}), " M README.md\n?? notes.md");
}

TEST_F(Binding, RemotePathsThroughALocalFileOrLinkAreLeftAlone) {
  commit_to_bare(bare_, "main", {{"docs/readme.md", "remote docs\n"}, {"lib/x.md", "remote lib\n"},
                                 {"kept/deep/y.md", "restored\n"}});
  write_file(project_ / "docs", "my own notes\n");
  write_file(dir_ / "shared" / "mine.md", "shared\n");
  fs::create_directory_symlink("../shared", project_ / "lib");

  bind();
  EXPECT_EQ(read_file(project_ / "docs"), "my own notes\n");
  EXPECT_TRUE(fs::is_symlink(project_ / "lib"));
  EXPECT_EQ(fs::read_symlink(project_ / "lib"), "../shared");
  EXPECT_EQ(corvix::testing::names_in(dir_ / "shared"), std::vector<std::string>{"mine.md"});
  EXPECT_EQ(read_file(project_ / "kept" / "deep" / "y.md"), "restored\n");
}

TEST_F(Binding, RemoteNamesAreRestoredByteForByte) {
  const std::vector<std::string> names = {"notes\r.md", "caf\xE9.md", "sub/ trailing blank .md", "ok.md"};
  std::map<std::string, std::string> files;
  for (const auto& name : names) files[name] = "content of " + name;
  commit_to_bare(bare_, "main", files);

  bind();
  for (const auto& name : names) EXPECT_EQ(read_file(project_ / name), "content of " + name);
  EXPECT_EQ(git({"status", "--porcelain"}), "");  // nothing shows as deleted, so no push deletes it
}

TEST_F(Binding, AFailedRestoreLeavesTheBranchUnborn) {
  // A name longer than this file system allows: git takes it into the index,
  // but cannot write the file.
  commit_to_bare(bare_, "main", {{"ok.md", "ok\n"}, {std::string(300, 'n') + ".md", "too long\n"}});
  expect_app_error("GIT-010", [&] { bind(); });
  // Had the branch taken the remote commit, the missing file would show as
  // deleted, and the next push would delete it on the remote.
  EXPECT_NE(git_status({"rev-parse", "--verify", "HEAD"}), 0);
}

TEST_F(Binding, RebindingIsIdempotent) {
  const std::string remote = commit_to_bare(bare_, "main", {{"a.txt", "a\n"}});
  const Json first = bind("alice");
  const std::string config_before = read_file(project_ / ".git" / "config");
  const Json second = bind("alice");
  EXPECT_EQ(second["git_created"], false);
  EXPECT_EQ(second["previous_origin"], nullptr);
  EXPECT_EQ(second["remote_branch_sha"], remote);
  EXPECT_EQ(first["remote_branch_sha"], remote);
  EXPECT_EQ(read_file(project_ / ".git" / "config"), config_before);
  EXPECT_EQ(config_of("credential." + remote_url() + ".username"), "alice");

  bind("bob");
  EXPECT_EQ(config_of("credential." + remote_url() + ".username"), "bob");
  EXPECT_EQ(config_of("remote.origin.pushurl"), remote_url());
}

TEST_F(Binding, ExistingHistoryThatContainsTheRemoteCommit) {
  const std::string remote = commit_to_bare(bare_, "main", {{"a.txt", "a\n"}});
  corvix::testing::git(dir_.path(), {"clone", "-q", "-b", "main", remote_url(), project_.string()});
  git({"checkout", "-q", "-b", "feature"});
  git({"branch", "-D", "main"});
  git({"remote", "remove", "origin"});
  git({"remote", "add", "origin", "https://old.example.com/app.git"});
  write_file(project_ / "b.txt", "b\n");
  git({"add", "b.txt"});
  git({"commit", "-q", "-m", "local"});

  const Json result = bind();
  EXPECT_EQ(result["git_created"], false);
  EXPECT_EQ(result["previous_origin"], "https://old.example.com/app.git");
  EXPECT_EQ(result["remote_branch_sha"], remote);
  EXPECT_EQ(git({"symbolic-ref", "--short", "HEAD"}), "main");
  EXPECT_EQ(upstream(), "origin/main");
  EXPECT_EQ(git({"remote", "get-url", "origin"}), remote_url());
}

TEST_F(Binding, UnrelatedHistoriesAreRefused) {
  commit_to_bare(bare_, "main", {{"a.txt", "remote\n"}});
  make_repo_with_commit(project_, "trunk", {{"a.txt", "local\n"}});
  auto e = expect_app_error("GIT-003", [&] { bind(); });
  EXPECT_EQ(e.message(), "远端 main 包含本地尚未合并的提交，拒绝自动合并无关历史。");
  EXPECT_EQ(e.fix_hint(), "先人工核对并合并 origin/main；禁止使用 force push。");
  EXPECT_EQ(git({"symbolic-ref", "--short", "HEAD"}), "main");  // nothing rolled back
  EXPECT_EQ(read_file(project_ / "a.txt"), "local\n");
}

TEST_F(Binding, DetachedHeadIsRefusedBeforeAnythingChanges) {
  make_repo_with_commit(project_, "trunk", {{"a.txt", "a\n"}});
  git({"checkout", "-q", "--detach"});
  const std::string config_before = read_file(project_ / ".git" / "config");
  auto e = expect_app_error("GIT-DETACHED-HEAD", [&] { bind("alice"); });
  EXPECT_EQ(e.message(), "当前项目处于 detached HEAD，无法绑定应用仓库。");
  EXPECT_EQ(e.fix_hint(), "请先切换到本地分支后重新执行 corvix app init。");
  EXPECT_EQ(read_file(project_ / ".git" / "config"), config_before);
}

TEST_F(Binding, NeverReplacesALocalBranchHoldingCommitsFoundNowhereElse) {
  make_repo_with_commit(project_, "trunk", {{"a.txt", "a\n"}});
  git({"checkout", "-q", "-b", "main"});
  write_file(project_ / "only-here.txt", "x\n");
  git({"add", "only-here.txt"});
  git({"commit", "-q", "-m", "only on main"});
  const std::string main_tip = git({"rev-parse", "main"});
  git({"checkout", "-q", "trunk"});
  const std::string config_before = read_file(project_ / ".git" / "config");

  auto e = expect_app_error("GIT-LOCAL-BRANCH-CONFLICT", [&] { bind(); });
  EXPECT_EQ(e.message(), "本地已有 main 分支，且包含其他分支没有的提交，拒绝覆盖。");
  EXPECT_EQ(git({"rev-parse", "main"}), main_tip);
  EXPECT_EQ(read_file(project_ / ".git" / "config"), config_before);

  // Once trunk holds main's commits, main can give way.
  git({"merge", "-q", "--ff-only", "main"});
  git({"commit", "-q", "--allow-empty", "-m", "more on trunk"});
  const std::string trunk_tip = git({"rev-parse", "trunk"});
  bind();
  EXPECT_EQ(git({"symbolic-ref", "--short", "HEAD"}), "main");
  EXPECT_EQ(git({"rev-parse", "main"}), trunk_tip);
}

TEST_F(Binding, ARemoteTrackingRefTheBindingDeletesKeepsNothingReachable) {
  // main's commit is reachable only through main and the old origin/main,
  // which the binding deletes: the new remote has no main.
  make_repo_with_commit(project_, "trunk", {{"a.txt", "a\n"}});
  git({"checkout", "-q", "-b", "main"});
  git({"commit", "-q", "--allow-empty", "-m", "only on main"});
  const std::string main_tip = git({"rev-parse", "main"});
  git({"update-ref", "refs/remotes/origin/main", main_tip});
  git({"checkout", "-q", "trunk"});

  expect_app_error("GIT-LOCAL-BRANCH-CONFLICT", [&] { bind(); });
  EXPECT_EQ(git({"rev-parse", "main"}), main_tip);
}

TEST_F(Binding, UpstreamIsNamedInFull) {
  const std::string remote = commit_to_bare(bare_, "main", {{"a.txt", "a\n"}});
  corvix::testing::git(dir_.path(), {"clone", "-q", "-b", "main", remote_url(), project_.string()});
  git({"branch", "origin/main"});  // makes the short name "origin/main" ambiguous

  bind();
  EXPECT_EQ(config_of("branch.main.remote"), "origin");
  EXPECT_EQ(config_of("branch.main.merge"), "refs/heads/main");
  EXPECT_EQ(git({"rev-parse", "refs/heads/origin/main"}), remote);
}

TEST_F(Binding, UnbornBranchDoesNotResetAnExistingBranchWithItsOwnCommits) {
  commit_to_bare(bare_, "main", {{"a.txt", "remote\n"}});
  make_repo_with_commit(project_, "main", {{"mine.txt", "mine\n"}});
  git({"checkout", "-q", "--orphan", "scratch"});
  const std::string main_tip = git({"rev-parse", "main"});
  expect_app_error("GIT-LOCAL-BRANCH-CONFLICT", [&] { bind(); });
  EXPECT_EQ(git({"rev-parse", "main"}), main_tip);
}

TEST_F(Binding, OriginDifferingOnlyInFormIsReportedButKept) {
  make_repo_with_commit(project_, "main", {});
  git({"remote", "add", "origin", remote_url() + "/"});
  git({"config", "--add", "remote.origin.pushurl", "https://elsewhere.example.com/x"});
  const Json result = bind();
  EXPECT_EQ(result["previous_origin"], remote_url() + "/");
  EXPECT_EQ(git({"remote", "get-url", "origin"}), remote_url() + "/");
  EXPECT_EQ(config_of("remote.origin.pushurl"), remote_url());
  EXPECT_TRUE(service_.origin_matches(project_, remote_url()));
}

TEST_F(Binding, RepositoryUrlWithAPasswordIsNeverWritten) {
  auto e = expect_app_error("GIT-INVALID-URL", [&] {
    service_.initialize(project_, {.repo_url = "https://user:s3cret@git.example.com/app.git"});
  });
  EXPECT_EQ(e.detail()->dump().find("s3cret"), std::string::npos);
  EXPECT_FALSE(fs::exists(project_));
}

TEST_F(Binding, FailedFetchIsClassified) {
  make_repo_with_commit(project_, "main", {});
  git({"remote", "add", "origin", remote_url()});
  auto e = expect_app_error("GIT-010", [&] { service_._fetch_remote_branch(project_, "absent"); });
  EXPECT_NE(e.message().find("Git 远端操作失败："), std::string::npos);
  EXPECT_NE(e.message().find("refs/heads/absent"), std::string::npos);
}

TEST(FetchRemoteBranch, AnAnswerThatIsNoCommitIdIsNotReady) {
  corvix::testing::TempDir dir;
  corvix::testing::write_script(dir / "git", "case \"$1\" in rev-parse) echo 'ref: nonsense';; esac; exit 0");
  OpenGitService service({.runner = std::make_unique<GitRunner>(GitRunnerOptions{.executable = (dir / "git").string()})});
  auto e = expect_app_error("GIT-REPO-NOT-READY", [&] { service._fetch_remote_branch(dir.path(), "release/1"); });
  EXPECT_EQ(e.message(), "远端仓库尚未准备好 release/1 分支。");
  EXPECT_EQ(e.fix_hint(), "稍后重新执行；仓库和 release/1 应由 Vantry create 创建。");
}

}  // namespace
}  // namespace corvix::app::services::repolane
