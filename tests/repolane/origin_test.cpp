#include <gtest/gtest.h>

#include "repolane/repolane_fixture.h"

namespace corvix::app::services::repolane {
namespace {

namespace fs = std::filesystem;

class Origin : public RepoWorld {
 protected:
  void SetUp() override { corvix::testing::make_repo_with_commit(project_, "main", {}); }
  const std::string app_ = "https://git.example.com/team/app.git";
};

TEST_F(Origin, SetRemoteAddsRepointsAndPinsOnePushUrl) {
  EXPECT_EQ(service_._set_remote(project_, "origin", app_), std::nullopt);
  EXPECT_EQ(git({"remote", "get-url", "origin"}), app_);
  EXPECT_EQ(git({"config", "--get-all", "remote.origin.pushurl"}), app_);

  git({"config", "--add", "remote.origin.pushurl", "https://mirror.example.com/app.git"});
  EXPECT_EQ(error_code_of([&] { service_._assert_origin(project_, app_); }), "GIT-ORIGIN-MISMATCH");
  // Same repository written differently: URL kept, push URL pinned as passed.
  EXPECT_EQ(service_._set_remote(project_, "origin", "https://GIT.example.com/team/app/"), app_);
  EXPECT_EQ(git({"remote", "get-url", "origin"}), app_);
  EXPECT_EQ(git({"config", "--get-all", "remote.origin.pushurl"}), "https://GIT.example.com/team/app/");
  service_._assert_origin(project_, app_);

  EXPECT_EQ(service_._set_remote(project_, "origin", "https://other.example.com/x.git"), app_);
  EXPECT_EQ(git({"remote", "get-url", "origin"}), "https://other.example.com/x.git");
}

TEST_F(Origin, UserInformationIsMaskedAndIgnored) {
  git({"remote", "add", "origin", "https://bob:tok3n@git.example.com/team/app.git"});
  EXPECT_EQ(service_._get_remote(project_, "origin"), "https://***@git.example.com/team/app.git");
  EXPECT_TRUE(service_.origin_matches(project_, app_));
  service_._assert_origin(project_, app_);  // no push URL: git reports the fetch URL
}

TEST_F(Origin, AssertOriginMessages) {
  auto e = expect_app_error("GIT-ORIGIN-MISMATCH", [&] { service_._assert_origin(project_, app_); });
  EXPECT_EQ(e.message(), "Git origin 与当前应用的独立仓库不一致。");
  EXPECT_EQ(e.fix_hint(), "请重新执行 corvix app init。");
  git({"remote", "add", "origin", app_});
  git({"config", "--add", "remote.origin.pushurl", app_});
  git({"config", "--add", "remote.origin.pushurl", app_});
  e = expect_app_error("GIT-ORIGIN-MISMATCH", [&] { service_._assert_origin(project_, app_); });
  EXPECT_EQ(e.message(), "Git origin 的 push URL 与当前应用仓库不一致。");
  EXPECT_EQ(e.fix_hint(), "请重新执行 corvix app init 收敛 origin push URL。");
  EXPECT_FALSE(service_.origin_matches(project_, "https://git.example.com/team/other"));
}

TEST(OriginMatches, WithoutGitDirectoryRunsNoGit) {
  corvix::testing::TempDir dir;
  corvix::testing::write_script(dir / "git", "touch '" + (dir / "ran").string() + "'");
  GitService service({.runner = std::make_unique<GitRunner>(GitRunnerOptions{.executable = (dir / "git").string()})});
  EXPECT_FALSE(service.origin_matches(dir.path(), "https://h/x"));
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

}  // namespace
}  // namespace corvix::app::services::repolane
