// Outside values that would change what git does are refused before git runs.
#include <gtest/gtest.h>

#include "repolane/repolane_fixture.h"

namespace corvix::app::services::repolane {
namespace {

namespace fs = std::filesystem;
using corvix::testing::TempDir;

class Refusal : public ::testing::Test {
 protected:
  Refusal() {
    corvix::testing::write_script(dir_ / "git", "echo \"$*\" >> '" + log_.string() + "'");
  }
  bool git_ran() const { return fs::exists(log_); }
  // Every public operation that takes a URL and a branch.
  std::vector<std::string> codes_for(const std::string& url, const std::string& branch) {
    const fs::path root = dir_ / "project";
    return {
        error_code_of([&] { service_.initialize(root, {.repo_url = url, .branch = branch}); }),
        error_code_of([&] { service_.push_all(dir_.path(), {.repo_url = url, .message = "m", .branch = branch}); }),
        error_code_of([&] { service_.probe_remote_branch(dir_.path(), {.repo_url = url, .branch = branch}); }),
        error_code_of([&] {
          service_.probe_remote_branch_with_basic_auth(dir_.path(),
                                                       {.repo_url = url, .username = "u", .token = "t", .branch = branch});
        }),
    };
  }
  TempDir dir_;
  fs::path log_ = dir_ / "git.log";
  GitService service_{{.runner = std::make_unique<GitRunner>(GitRunnerOptions{.executable = (dir_ / "git").string()})}};
};

TEST_F(Refusal, RepositoryUrls) {
  const char* bad[] = {
      "--upload-pack=touch /tmp/x;false",
      "-oProxyCommand=x",
      "",
      "ext::sh -c touch% /tmp/x",
      "fd::17",
      "https://h/x\n[core]",
      "https://h/x\r",
      "https://h/x\x7f",
      "https://h:99999/x",
  };
  for (const char* url : bad) {
    const auto codes = codes_for(url, "main");
    for (const auto& code : codes) EXPECT_EQ(code, "GIT-INVALID-URL") << url;
    EXPECT_FALSE(git_ran()) << url;
  }
  EXPECT_FALSE(fs::exists(dir_ / "project"));
}

TEST_F(Refusal, BranchNames) {
  const char* bad[] = {"--force", "-f", "", "HEAD", "a..b", "a b", "a~1", "a^", "a:b", "a?", "a*", "a[", "a\\b",
                       "/a",      "a/", "a//b", "a.", ".a", "a/.b", "a.lock", "a.lock/b", "a@{1}", "a\tb", "a\nb"};
  for (const char* branch : bad) {
    for (const auto& code : codes_for("https://git.example.com/app.git", branch)) {
      EXPECT_EQ(code, "GIT-INVALID-BRANCH") << branch;
    }
    EXPECT_FALSE(git_ran()) << branch;
  }
}

TEST_F(Refusal, OrdinaryValuesPass) {
  for (const char* url : {"https://git.example.com/app.git", "git@host:team/app.git", "/srv/git/app.git",
                          "file:///srv/git/app.git", "ssh://git@host:22/app"}) {
    for (const char* branch : {"main", "release/1.0", "数据", "+odd", "x@y", "feature-1"}) {
      EXPECT_EQ(error_code_of([&] {
                  service_.probe_remote_branch(dir_.path(), {.repo_url = url, .branch = branch});
                }),
                "")
          << url << " " << branch;
    }
  }
  EXPECT_TRUE(git_ran());
}

TEST(RefusalWithRealGit, UploadPackInjectionRunsNothing) {
  corvix::testing::GitSandbox sandbox;
  TempDir dir;
  const fs::path marker = dir / "x";
  GitService service;
  EXPECT_EQ(error_code_of([&] {
              service.probe_remote_branch(dir.path(), {.repo_url = "--upload-pack=touch " + marker.string() + ";false"});
            }),
            "GIT-INVALID-URL");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace corvix::app::services::repolane
