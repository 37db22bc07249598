// The corvix command itself, run as a child process the way a user runs it.
#include <gtest/gtest.h>

#include "corvix/support/json.h"

#include "corvix/support/process.h"
#include "corvix/support/text.h"
#include "host/corvix_command.h"
#include "testing/fixtures.h"

namespace {

using corvix::testing::run_corvix;

using corvix::support::Environment;
using corvix::support::run_process;
using Json = ::corvix::support::Json;

// Collects keys in the order the Json type iterates them, so comparing with kRecordKeys checks
// both the set of keys and their order.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The eleven keys every ensure-git record must carry, in this order, whatever the status.
const std::vector<std::string> kRecordKeys = {"ready",         "status",          "platform",       "architecture",
                                              "translated",    "git_path",        "detected_via",   "git_version",
                                              "minimum_version", "install_method", "message"};

// Expects a linux x64 machine with git found on PATH.
TEST(EnsureGitCommand, ReportsThisMachinesGit) {
  auto r = run_corvix({"app", "ensure-git", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Json record = Json::parse(r.out);
  EXPECT_EQ(keys_of(record), kRecordKeys);
  EXPECT_EQ(record["ready"], true);
  EXPECT_EQ(record["platform"], "linux");
  EXPECT_EQ(record["architecture"], "x64");
  EXPECT_EQ(record["detected_via"], "path");
  EXPECT_EQ(record["minimum_version"], "2.30.0");
  EXPECT_EQ(record["install_method"], nullptr);
  EXPECT_EQ(record["message"], "Git 环境已就绪。");

  auto which = run_process({.argv = {"/bin/sh", "-c", "command -v git"}});
  // Compared with the canonical path of the shell's lookup, so a git reached through a symlink is
  // matched by its target.
  EXPECT_EQ(record["git_path"], std::filesystem::canonical(corvix::support::trim(which.out)).string());
  auto version = run_process({.argv = {"git", "--version"}});
  // The reported version must follow "git version " in git's own output.
  EXPECT_NE(version.out.find("git version " + record["git_version"].get<std::string>()), std::string::npos);
  // Indent 2, final line feed.
  EXPECT_EQ(r.out.substr(0, 17), "{\n  \"ready\": true");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(EnsureGitCommand, WithoutGitOnThePath) {
  corvix::testing::TempDir empty;
  Environment env = corvix::support::current_environment();
  // A PATH holding only an empty directory, so no git can be found; the exit must still be 0.
  env["PATH"] = empty.path().string();
  auto missing = run_corvix({"app", "ensure-git", "--json"}, {.env = env});
  ASSERT_EQ(missing.exit_code, 0) << missing.err;
  Json record = Json::parse(missing.out);
  EXPECT_EQ(keys_of(record), kRecordKeys);
  EXPECT_EQ(record["status"], "missing");
  EXPECT_EQ(record["message"], "未检测到可用 Git。");

  // Even --install only reports on this platform: ready stays false.
  auto install = run_corvix({"app", "ensure-git", "--install", "--json"}, {.env = env});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  record = Json::parse(install.out);
  EXPECT_EQ(record["status"], "platform_unsupported");
  EXPECT_EQ(record["ready"], false);
  EXPECT_EQ(record["message"], "当前平台只检测 Git，不自动安装系统软件。");

  auto plain = run_corvix({"app", "ensure-git"}, {.env = env});
  EXPECT_EQ(plain.out, "未检测到可用 Git。\n");
}

// Unknown options and a bare "app" exit 2, while --help exits 0.
TEST(EnsureGitCommand, UsageErrorsExitTwo) {
  EXPECT_EQ(run_corvix({"app", "ensure-git", "--bogus"}).exit_code, 2);
  EXPECT_EQ(run_corvix({"app"}).exit_code, 2);
  EXPECT_EQ(run_corvix({"app", "ensure-git", "--help"}).exit_code, 0);
}

}  // namespace
