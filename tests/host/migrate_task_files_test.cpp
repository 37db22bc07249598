// Migration commands against what a demanding user or an attacker leaves in
// a task: odd files in place of state files, two commands on one task at
// once, a gate failure read without --json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "corvix/support/json.h"
#include "corvix/support/process.h"
#include "host/corvix_command.h"
#include "host/migration_task.h"
#include "testing/fixtures.h"

namespace {

using corvix::testing::run_corvix;

namespace fs = std::filesystem;
using corvix::testing::read_file;
using corvix::testing::TempDir;
using corvix::testing::write_file;
using corvix::testing::write_script;
using Json = ::corvix::support::Json;

class MigrateTaskFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(source_ / "src/pages/home.vue", "<template/>\n");
    corvix::testing::write_migration_task(target_, source_, "audit");
  }

  std::string phase() const { return Json::parse(read_file(task_ / "migration.json"))["phase"].get<std::string>(); }

  TempDir dir_;
  const fs::path base_ = fs::canonical(dir_.path());
  const fs::path source_ = base_ / "old";
  const fs::path target_ = base_ / "target";
  const fs::path task_ = target_ / ".corvix/migration/task-1";
  const fs::path current_ = target_ / ".corvix/migration/current.json";
};

// A FIFO nobody writes and a link to an endless device, in place of state
// files: the command ends at once with the state file's coded error.
TEST_F(MigrateTaskFiles, FifoAndDeviceInPlaceOfStateFiles) {
  fs::remove(current_);
  ASSERT_EQ(::mkfifo(current_.c_str(), 0600), 0);
  auto r = run_corvix({"app", "migrate", "status", target_.string(), "--json"}, {.timeout = std::chrono::seconds(10)});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(Json::parse(r.out)["error"]["message"], "迁移状态文件无法读取：" + current_.string());

  fs::remove(task_ / "migration.json");
  fs::create_symlink("/dev/zero", task_ / "migration.json");
  r = run_corvix({"app", "migrate", "plan", target_.string(), "--migration-id", "task-1", "--json"},
                 {.timeout = std::chrono::seconds(10)});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const Json error = Json::parse(r.out)["error"];
  EXPECT_EQ(error["code"], "APP-MIGRATION-STATE");
  EXPECT_EQ(error["message"], "迁移状态文件无法读取：" + (task_ / "migration.json").string());
}

// An audit that loaded the task while a plan moved its phase must not write
// the old phase back: the plan waits for the audit's lock, then works on
// what the audit left.
TEST_F(MigrateTaskFiles, TwoCommandsOnOneTaskLoseNoUpdate) {
  // The audit asks git about the old project; this git holds the audit
  // there until the test lets it go.
  fs::create_directories(source_ / ".git");
  const fs::path bin = base_ / "bin";
  const fs::path started = base_ / "git-started";
  const fs::path release = base_ / "git-release";
  write_script(bin / "git", "touch '" + started.string() + "'\n" +
                                "i=0; while [ ! -e '" + release.string() + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                                "exit 1\n");
  const std::string path = bin.string() + ":" + std::getenv("PATH");

  corvix::support::ProcessResult audit, plan;
  std::thread audit_thread([&] {
    audit = run_corvix({"app", "migrate", "audit", target_.string(), "--json"}, {.extra_env = {{"PATH", path}}});
  });
  for (int i = 0; i < 400 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(started));
  std::thread plan_thread([&] { plan = run_corvix({"app", "migrate", "plan", target_.string(), "--json"}); });
  // Time for the plan to reach the task; without the lock it would be done
  // by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  write_file(release, "");
  audit_thread.join();
  plan_thread.join();

  ASSERT_EQ(audit.exit_code, 0) << audit.out << audit.err;
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  EXPECT_EQ(Json::parse(plan.out)["phase"], "ui_blueprint");
  EXPECT_EQ(phase(), "ui_blueprint");
  EXPECT_TRUE(fs::exists(task_ / "audit-snapshot.json"));
}

// Without --json a failed gate shows what to fix, not only that it failed.
TEST_F(MigrateTaskFiles, GateFailureListsItsProblemsOnStderr) {
  auto r = run_corvix({"app", "migrate", "check", target_.string(), "--gate", "ui"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "APP-MIGRATION-GATE: 迁移门禁未通过：ui\n"
            "- 覆盖矩阵中没有 UI 项。\n"
            "- UI 蓝图中没有页面。\n"
            "按 detail.problems 修正覆盖矩阵、UI 蓝图或验收证据后重试。\n");
}

}  // namespace
