#include <gtest/gtest.h>

#include <stdexcept>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"

namespace corvix::app::services::repolane {
namespace {

TEST(NormalizeRepoUrl, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:tok@Git.Example.COM/Team/App.git", "https://git.example.com/Team/App"},
      {"  https://git.example.com/Team/App/  ", "https://git.example.com/Team/App"},
      {"https://h/x.git/", "https://h/x"},
      {"https://h/x/.git", "https://h/x"},
      {"https://h/x.git.git", "https://h/x.git"},
      {"https://h/x.GIT", "https://h/x.GIT"},
      {"https://h:0443/x", "https://h:443/x"},
      {"https://h:0/x", "https://h/x"},
      {"https://h:/x", "https://h/x"},
      {"https://[::1]:8080/x", "https://::1:8080/x"},
      {"https://h/x?ref=1#frag", "https://h/x"},
      {"HTTPS://u@H/x.git", "HTTPS://u@H/x"},
      {"git@Host:team/app.git", "git@Host:team/app"},
      {"ssh://git@host/x.git/", "ssh://git@host/x"},
      {"/srv/git/app.git/", "/srv/git/app"},
      {"/srv/git/app/.git", "/srv/git/app/"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(_normalize_repo_url(input), expected) << input;
}

TEST(NormalizeRepoUrl, BadPortsFail) {
  for (const char* url : {"https://h:abc/x", "https://h:65536/x", "http://h:-1/x"}) {
    EXPECT_THROW(_normalize_repo_url(url), std::invalid_argument) << url;
  }
  EXPECT_THROW(_repo_urls_match("https://h:x/a", "whatever"), std::invalid_argument);
}

TEST(RepoUrlsMatch, Table) {
  struct Case {
    const char* left;
    const char* right;
    bool match;
  };
  const Case cases[] = {
      {"https://user:token@git.example.com/t/app.git", "https://GIT.example.com/t/app/", true},
      {"https://***@git.example.com/t/app.git", "https://git.example.com/t/app", true},
      {"http://h/x", "https://h/x", false},
      {"https://h:443/x", "https://h/x", false},
      {"https://h/x?a", "https://h/x#b", true},
      {"HTTPS://h/x", "https://h/x", false},
      {"git@host:t/app.git", "git@host:t/app", true},
      {"git@HOST:t/app", "git@host:t/app", false},
      {"", "  ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(_repo_urls_match(c.left, c.right), c.match) << c.left << " vs " << c.right;
}

TEST(IsSha, Table) {
  const std::string sha(40, 'a');
  EXPECT_TRUE(_is_sha("0123456789abcdef0123456789abcdef01234567"));
  EXPECT_TRUE(_is_sha(sha));
  EXPECT_FALSE(_is_sha(sha.substr(1)));
  EXPECT_FALSE(_is_sha(sha + "a"));
  EXPECT_FALSE(_is_sha(std::string(40, 'A')));
  EXPECT_FALSE(_is_sha(sha + " "));
  EXPECT_FALSE(_is_sha(sha + "\n"));
  EXPECT_FALSE(_is_sha(std::string(40, 'g')));
  EXPECT_FALSE(_is_sha(""));
}

TEST(ParseGitVersion, Table) {
  const std::pair<std::string, GitVersion> cases[] = {
      {"git version 2.39.3 (Apple Git-146)", {2, 39, 3}},
      {"git version 2.45.1.windows.1", {2, 45, 1}},
      {"git version 2.30", {2, 30, 0}},
      {"warning: x\ngit version 2.40.0", {2, 40, 0}},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(_parse_git_version(text), version) << text;
  for (const char* text : {"git version 2", "Git version 2.40.0", ""}) {
    try {
      _parse_git_version(text);
      ADD_FAILURE() << text;
    } catch (const domain::GitUnavailableError& e) {
      EXPECT_EQ(e.code(), "GIT-001");
      EXPECT_EQ(e.message(), std::string("无法解析 Git 版本：") + text);
    }
  }
}

}  // namespace
}  // namespace corvix::app::services::repolane
