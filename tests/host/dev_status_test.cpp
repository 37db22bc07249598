// corvix app dev-status, run as a child process.
#include <gtest/gtest.h>

#include "corvix/support/json.h"
#include "host/corvix_command.h"
#include "testing/fixtures.h"

namespace {

using corvix::testing::run_corvix;
using corvix::testing::TempDir;
using corvix::testing::write_file;
using Json = ::corvix::support::Json;

// Without a state file the status is not_running; with an unparseable one, the plain output warns
// instead of failing, and the exit is still 0.
TEST(DevStatusCommand, ReportsTheRecordOfTheGivenOrCurrentProject) {
  TempDir project;
  const auto json = run_corvix({"app", "dev-status", project.path().string(), "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const Json record = Json::parse(json.out);
  EXPECT_EQ(record["status"], "not_running");
  EXPECT_EQ(record["state_file"], (project / ".corvix/dev.json").string());

  // A lone "{" is cut-off JSON, so the record cannot be parsed.
  write_file(project / ".corvix/dev.json", "{");
  // No project argument is given; the working directory stands in for it.
  const auto plain = run_corvix({"app", "dev-status"}, {.cwd = project.path().string()});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "本地开发状态文件无法读取；不得把现有端口响应认定为当前项目。\n");
}

// In both modes a missing directory exits with 1: with --json as an error record on stdout whose
// fix_hint and detail are null, and otherwise as "CODE: message" on stderr.
TEST(DevStatusCommand, AMissingProjectIsAnErrorRecordWithExitOne) {
  TempDir dir;
  const std::string missing = (dir / "missing").string();
  const auto json = run_corvix({"app", "dev-status", missing, "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(Json::parse(json.out),
            Json::parse(R"({"error": {"code": "APP-DEV-PROJECT", "message": "项目目录不存在：)" + missing +
                        R"(", "fix_hint": null, "detail": null}})"));
  const auto plain = run_corvix({"app", "dev-status", missing});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err, "APP-DEV-PROJECT: 项目目录不存在：" + missing + "\n");
}

}  // namespace
