#include <gtest/gtest.h>

#include <map>

#include "repolane/repolane_fixture.h"

namespace corvix::app::services::repolane {
namespace {

struct Case {
  GitCommandResult result;
  TransportErrorOptions options;
  std::string code;
  std::string message;
};

TEST(RemoteFailureClassification, Table) {
  const std::string ahead = "远端 release 已领先，已拒绝非 fast-forward 推送。";
  const std::string auth = "Git 凭据缺失、失效或无仓库写权限。";
  const Case cases[] = {
      {{1, "", "! [rejected] main -> main (fetch first)"}, {.non_fast_forward = true, .branch = "release"}, "GIT-003", ahead},
      {{1, "", "non-fast-forward"}, {.non_fast_forward = true, .branch = "release"}, "GIT-003", ahead},
      {{1, "", "Updates were REJECTED; Authentication failed"}, {.non_fast_forward = true, .branch = "release"}, "GIT-003", ahead},
      {{1, "", "! [rejected] (fetch first)"}, {}, "GIT-010", "Git 远端操作失败：! [rejected] (fetch first)"},
      {{128, "", "fatal: AUTHENTICATION failed for 'https://***@h/x'"}, {}, "GIT-002", auth},
      {{128, "", "fatal: could not read Username for 'https://h': terminal prompts disabled"}, {}, "GIT-002", auth},
      {{128, "", "error: RPC failed; HTTP 4031 curl 22"}, {}, "GIT-002", auth},
      {{128, "", "Remote: Repository Not Found."}, {.repository_not_found_is_auth = true}, "GIT-002", auth},
      {{128, "", "Remote: Repository Not Found."}, {}, "GIT-010", "Git 远端操作失败：Remote: Repository Not Found."},
      {{128, "from stdout", ""}, {}, "GIT-010", "Git 远端操作失败：from stdout"},
      {{128, "", ""}, {}, "GIT-010", "Git 远端操作失败：exit=128"},
  };
  const std::map<std::string, std::optional<std::string>> hints = {
      {"GIT-003", "先合并 origin/release 后重试；禁止使用 force push。"},
      {"GIT-002", "重新执行命令以自动刷新认证；持续失败请检查 Vantry 与 Git 服务。"},
      {"GIT-010", std::nullopt},
  };
  OpenGitService service;
  for (const auto& c : cases) {
    try {
      service._raise_git_transport_error(c.result, c.options);
    } catch (const domain::AppGitError& e) {
      EXPECT_EQ(e.code(), c.code) << c.result.stderr;
      EXPECT_EQ(e.message(), c.message) << c.result.stderr;
      EXPECT_EQ(e.fix_hint(), hints.at(c.code));
    }
  }
}

}  // namespace
}  // namespace corvix::app::services::repolane
