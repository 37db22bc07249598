// corvix app migrate audit, run as a child process the way a user runs it.
#include <gtest/gtest.h>

#include "corvix/support/json.h"

#include "corvix/support/process.h"
#include "host/corvix_command.h"
#include "host/migration_task.h"
#include "testing/fixtures.h"

namespace {

using corvix::testing::run_corvix;

namespace fs = std::filesystem;
using corvix::support::run_process;
using corvix::testing::read_file;
using corvix::testing::TempDir;
using corvix::testing::write_file;
using Json = ::corvix::support::Json;

// Each test gets a fresh temporary directory holding an old project with one page and one
// dependency file. It also holds a target project whose task-1 is written straight in at phase
// ui_blueprint, with current.json naming it.
class MigrateAuditCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(source_ / "src/pages/home.vue", "<template/>\n");
    // The dependency file is why the expected file_count is 1 and not 2: files under node_modules
    // are left out of the audit.
    write_file(source_ / "node_modules/x/index.js", "x\n");
    corvix::testing::write_migration_task(target_, source_, "ui_blueprint");
  }

  TempDir dir_;
  const fs::path source_ = dir_ / "old";
  const fs::path target_ = dir_ / "target";
};

TEST_F(MigrateAuditCommand, AuditsTheCurrentTask) {
  auto r = run_corvix({"app", "migrate", "audit", target_.string(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json record = Json::parse(r.out);
  // The expected record takes its fingerprint from the output itself, so every other field is
  // checked exactly while the hash may be anything. Comparing dump() of both sides compares the
  // serialized text.
  EXPECT_EQ(record.dump(), Json::parse(R"({"migration_id": "task-1", "phase": "ui_blueprint", "audit": {
      "file_count": 1, "file_fingerprint": ")" + record["audit"]["file_fingerprint"].get<std::string>() + R"(",
      "candidate_counts": {"navigation": 0, "route": 0, "page": 1, "api": 0, "test": 0, "config": 0}},
      "message": "旧项目只读审计已更新。"})").dump());
  // The snapshot under the task directory must list the page and carry the same fingerprint the
  // command printed.
  const Json snapshot = Json::parse(read_file(target_ / ".corvix/migration/task-1/audit-snapshot.json"));
  EXPECT_EQ(snapshot["files"][0]["path"], "src/pages/home.vue");
  EXPECT_EQ(snapshot["file_fingerprint"], record["audit"]["file_fingerprint"]);

  // Without --json only the message reaches stdout. The explicit --migration-id names the same
  // task that current.json names.
  auto plain = run_corvix({"app", "migrate", "audit", target_.string(), "--migration-id", "task-1"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "旧项目只读审计已更新。\n");
}

TEST_F(MigrateAuditCommand, ErrorsCarryTheirCodes) {
  // An id that would climb out of the migration directory is refused as a state error, with a null
  // detail.
  auto bad_id = run_corvix({"app", "migrate", "audit", target_.string(), "--migration-id", "../x", "--json"});
  EXPECT_EQ(bad_id.exit_code, 1);
  EXPECT_EQ(Json::parse(bad_id.out).dump(),
            R"({"error":{"code":"APP-MIGRATION-STATE","message":"migration_id 格式错误。","fix_hint":"使用 3-64 位字母、数字、点、下划线或连字符。","detail":null}})");

  // With current.json gone there is no current task; without --json the coded error and its hint
  // go to stderr and stdout stays empty.
  fs::remove(target_ / ".corvix/migration/current.json");
  auto no_task = run_corvix({"app", "migrate", "audit", target_.string()});
  EXPECT_EQ(no_task.exit_code, 1);
  EXPECT_EQ(no_task.out, "");
  EXPECT_EQ(no_task.err, "APP-MIGRATION-NOT-FOUND: 目标项目没有当前迁移任务。\n先执行 corvix app migrate init。\n");

  // Exit code 2 marks usage errors (missing target or subcommand), apart from the coded errors
  // that exit 1.
  EXPECT_EQ(run_corvix({"app", "migrate", "audit"}).exit_code, 2);
  EXPECT_EQ(run_corvix({"app", "migrate"}).exit_code, 2);
}

TEST_F(MigrateAuditCommand, LegacyFileNamesDoNotEndTheAudit) {
  // The byte 0xE9 alone is not UTF-8. The audit still counts the file, and the snapshot stores its
  // name with U+FFFD in place of that byte, at index 0 ahead of src/pages/home.vue.
  write_file(source_ / "caf\xE9.js", "x\n");  // a file name that is not UTF-8
  auto r = run_corvix({"app", "migrate", "audit", target_.string(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["audit"]["file_count"], 2);
  const Json snapshot = Json::parse(read_file(target_ / ".corvix/migration/task-1/audit-snapshot.json"));
  EXPECT_EQ(snapshot["files"][0]["path"], "caf\uFFFD.js");
}

TEST_F(MigrateAuditCommand, FailuresOutsideTheAppErrorsEndWithAMessage) {
  // A directory where a document is to be written: the write's own failure.
  fs::create_directories(target_ / "docs/marlo-app/migration-plan.md");
  // A directory sits where export writes the plan document. The expected result is a JSON error
  // with code UNEXPECTED whose message names the file, and exit code 1.
  auto r = run_corvix({"app", "migrate", "export", target_.string(), "--json"});
  EXPECT_EQ(r.exit_code, 1);
  const Json error = Json::parse(r.out)["error"];
  EXPECT_EQ(error["code"], "UNEXPECTED");
  EXPECT_NE(error["message"].get<std::string>().find("migration-plan.md"), std::string::npos) << r.out;
}

}  // namespace
