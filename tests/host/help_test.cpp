// What a command's --help tells a user who has only the help: where the
// settings it cannot take as options come from, and the defaults as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/corvix_command.h"

namespace {

using corvix::testing::run_corvix;

struct HelpCase {
  std::vector<std::string> args;
  std::vector<std::string> says;
  std::vector<std::string> does_not_say;
};

TEST(Help, NamesWhereKeysTokensAndDefaultsComeFrom) {
  const std::vector<HelpCase> cases = {
      {{"mcp", "serve", "--help"},
       {"with --auth-verify-url the Marlo back end verifies each key", "CORVIX_MCP_API_KEY",
        "\"Authorization: Bearer <key>\""},
       {}},
      {{"serve", "--help"}, {"CORVIX_MCP_API_KEY", "with --auth-verify-url", "CORVIX_JWT_SECRET"}, {}},
      // A new task has no current task to default to: its id is made from
      // the local time.
      {{"app", "migrate", "init", "--help"},
       {"default: migration-<local date>-<time>, as migration-20260301-091530"},
       {"the current task of the target"}},
      {{"app", "migrate", "status", "--help"}, {"default: the current task of the target"}, {}},
      {{"upload", "--help"}, {"default /v1/file/upload", "http://127.0.0.1:8000/v1/file/upload", "CORVIX_JWT"}, {}},
  };
  for (const HelpCase& c : cases) {
    std::string command;
    for (const std::string& arg : c.args) command += " " + arg;
    const auto run = run_corvix(c.args);
    ASSERT_EQ(run.exit_code, 0) << command << ": " << run.err;
    for (const std::string& text : c.says)
      EXPECT_NE(run.out.find(text), std::string::npos) << command << " lacks: " << text << "\n" << run.out;
    for (const std::string& text : c.does_not_say)
      EXPECT_EQ(run.out.find(text), std::string::npos) << command << " says: " << text;
  }
}

}  // namespace
