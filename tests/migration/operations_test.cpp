// status, plan, check, verify and task creation on real task files.
#include <sys/file.h>

#include "corvix/support/text.h"
#include "migration_fixture.h"

namespace corvix::app::services::migration::testing {
namespace {

// A UI item that passes the UI and release gates.
Json finished_ui_item(const std::string& id) {
  // dynamic false keeps the data gate away from this item, and both lists are empty, so nothing in
  // it is left open.
  Json item = parse(R"({"kind": "page", "status": "已完成", "dynamic": false,
      "target": {"route": "/r"}, "acceptance": {"checks": ["c"], "evidence": ["e"]},
      "remaining_issues": [], "unblock_conditions": []})");
  item["id"] = id;
  return item;
}

class Operations : public TaskWorld {
 protected:
  // SetUp audits after TaskWorld writes the task. The task stays in phase audit, which the lock
  // and check tests rely on.
  void SetUp() override {
    TaskWorld::SetUp();
    // One source file gives the audit snapshot a non-zero file count, which the inventory gate
    // needs.
    write_file(source_ / "src/pages/a.vue", "x\n");
    service_.audit(target_);
  }
  // Replaces the whole items array through edit, which reads and rewrites the task file.
  void set_items(const Json& items) {
    edit("coverage-matrix.json", [&](Json& m) { m["items"] = items; });
  }
  void set_pages() {
    edit("ui-blueprint.json", [](Json& b) { b["pages"] = parse(R"([{"route": "/r"}])"); });
  }
  // Reads migration.json directly, so a test sees the phase actually stored rather than what an
  // operation returned.
  std::string phase() const { return read_state("migration.json")["phase"].get<std::string>(); }
};

TEST_F(Operations, StatusOfAnEmptyTask) {
  const Json record = service_.status(target_);
  // With no items, every count is zero, status_counts is an empty object, and the inventory gate
  // is next because the matrix is empty.
  EXPECT_EQ(record["total_items"], 0);
  EXPECT_EQ(record["status_counts"], Json::object());
  EXPECT_EQ(record["dynamic_items"], 0);
  EXPECT_EQ(record["incomplete_items"], Json::array());
  EXPECT_EQ(record["delivery_ready"], false);
  EXPECT_EQ(record["next_required_gate"], "inventory");
  // state_path is the task directory itself.
  EXPECT_EQ(record["state_path"], task_root().string());
  EXPECT_EQ(record["message"], "迁移尚未完成，当前不可交付。");
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // The key order is compared too, so reordering a field in the status record fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"migration_id", "schema_version", "schema_upgrade_required", "phase",
                                            "source_root", "target_root", "total_items", "status_counts",
                                            "dynamic_items", "incomplete_items", "pending_dynamic_items",
                                            "blocked_items", "data_ready", "release_ready", "delivery_ready",
                                            "next_required_gate", "gate_problems", "state_path", "message"}));
}

TEST_F(Operations, StatusListsAndCounts) {
  Json items = Json::array();
  items.push_back(finished_ui_item("done"));
  // Four items: one done, one blocked, and two dynamic ones with verified contracts that differ
  // only in implementation status.
  Json blocked = finished_ui_item("blk");
  blocked["status"] = "blocked";
  items.push_back(blocked);
  Json dyn_ok = finished_ui_item("dyn-ok");
  dyn_ok["dynamic"] = true;
  dyn_ok["data_contract"] = parse(R"({"status": "verified", "implementation_status": "verified"})");
  items.push_back(dyn_ok);
  Json dyn_impl = dyn_ok;
  dyn_impl["id"] = "dyn-impl";
  dyn_impl["data_contract"]["implementation_status"] = "implemented";
  items.push_back(dyn_impl);
  set_items(items);
  const Json record = service_.status(target_);
  // blocked comes before 已完成, and in the Schema v1 test 未知 comes before 部分完成 even though 部分完成
  // appears first in the items, so the counts are not kept in first-seen order.
  EXPECT_EQ(record["status_counts"].dump(), R"({"blocked":1,"已完成":3})");
  EXPECT_EQ(record["dynamic_items"], 2);
  // Only blk is incomplete; the three 已完成 items count as done whatever their data contract says.
  EXPECT_EQ(record["incomplete_items"], parse(R"(["blk"])"));
  // dyn-impl is pending because its implementation status is implemented, not verified. dyn-ok's
  // contract carries no evidence, yet it is not pending.
  EXPECT_EQ(record["pending_dynamic_items"], parse(R"(["dyn-impl"])"));
  EXPECT_EQ(record["blocked_items"], parse(R"(["blk"])"));
}

TEST(SchemaV1Status, MissingIdsStatusesAndOddItems) {
  TempDir dir;
  const fs::path target = fs::canonical(dir.path());
  // This Schema v1 task has no current.json, so status is asked for it by id.
  const std::string envelope = R"({"schema_version": 1, "migration_id": "old-1")";
  const fs::path root = target / ".corvix/migration/old-1";
  // The envelope names no source root, so the record reports null for it.
  write_file(root / "migration.json", envelope + R"(, "phase": "audit"})");
  write_file(root / "coverage-matrix.json", envelope + R"(, "items": [
      {"status": "blocked"}, {"id": 5, "status": "部分完成"}, {"id": [1]}, "text item", {"id": "", "status": null}]})");
  write_file(root / "ui-blueprint.json", envelope + R"(, "pages": []})");
  TestService service;
  const Json record = service.status(target, {.migration_id = "old-1"});
  EXPECT_EQ(record["schema_version"], 1);
  EXPECT_EQ(record["schema_upgrade_required"], true);
  EXPECT_EQ(record["source_root"], nullptr);
  EXPECT_EQ(record["status_counts"].dump(), R"({"blocked":1,"未知":3,"部分完成":1})");
  // Ids come back as their JSON values, 5 and [1]. The missing id and the empty id both become
  // <missing-id>, and the blocked item counts as incomplete.
  EXPECT_EQ(record["incomplete_items"].dump(), R"(["<missing-id>",5,[1],"<missing-id>","<missing-id>"])");
  // The blocked item without an id appears here as null, not as <missing-id>.
  EXPECT_EQ(record["blocked_items"].dump(), "[null]");
  EXPECT_EQ(record["gate_problems"]["inventory"][1], "覆盖矩阵存在缺少稳定 ID 的项目。");
}

TEST_F(Operations, PlanLeavesTheAuditPhaseOnce) {
  // The first plan moves the task from audit to ui_blueprint and writes the plan document, which
  // names the new phase.
  const Json first = service_.plan(target_);
  EXPECT_EQ(first["phase"], "ui_blueprint");
  EXPECT_EQ(first["message"], "迁移计划和规格文档已生成。");
  EXPECT_NE(read_file(target_ / "docs/marlo-app/migration-plan.md").find("- 当前阶段：`ui_blueprint`"),
            std::string::npos);
  // A later phase is kept, because plan only moves a task out of audit.
  edit("migration.json", [](Json& m) { m["phase"] = "data_integration"; });
  EXPECT_EQ(service_.plan(target_)["phase"], "data_integration");
  EXPECT_EQ(phase(), "data_integration");
}

// A document path the export refuses must stop plan and verify before the
// phase moves: a failure reported after the change would be a lie.
TEST_F(Operations, RefusedDocumentPathsLeaveThePhase) {
  set_items(Json::array({finished_ui_item("p")}));
  set_pages();
  // A file in the target's .corvix directory, which the acceptance document below links to.
  write_file(target_ / ".corvix/app.json", "{\"token\": \"secret\"}\n");
  fs::create_directories(target_ / "docs/marlo-app");
  // A relative link that climbs from docs/marlo-app up two levels to that file.
  fs::create_symlink("../../.corvix/app.json", target_ / "docs/marlo-app/migration-acceptance.md");
  const std::string before = read_file(state("migration.json"));

  EXPECT_EQ(app_error_of([&] { service_.plan(target_); }).code(), "APP-MIGRATION-PATH");
  EXPECT_EQ(app_error_of([&] { service_.verify(target_, {.gate = "ui"}); }).code(), "APP-MIGRATION-PATH");
  // Neither call moved the phase, and plan wrote no plan document, so the path check comes before
  // any write.
  EXPECT_EQ(read_file(state("migration.json")), before);
  EXPECT_FALSE(fs::exists(target_ / "docs/marlo-app/migration-plan.md"));

  fs::remove(target_ / "docs/marlo-app/migration-acceptance.md");
  // Once the link is gone, the same plan succeeds and leaves audit.
  EXPECT_EQ(service_.plan(target_)["phase"], "ui_blueprint");
}

// One operation that writes a task waits for another on the same task, a
// bounded time; reading operations never wait.
TEST_F(Operations, WritingOperationsTakeTheTaskLock) {
  set_items(Json::array({finished_ui_item("p")}));
  set_pages();
  // A 50 ms wait keeps each refused writer short.
  TestService impatient({.clock = ticking_clock(), .lock_wait = std::chrono::milliseconds(50)});
  const std::string before = read_file(state("migration.json"));
  {
    // Another process's operation, as far as the lock can tell.
    const int held = ::open(task_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // flock locks taken through separate open descriptions conflict even inside one process, so
    // the service's lock on the task directory has to wait for this one.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::vector<std::pair<const char*, std::function<void()>>> writers{
        {"audit", [&] { impatient.audit(target_); }},
        {"plan", [&] { impatient.plan(target_); }},
        {"verify", [&] { impatient.verify(target_, {.gate = "ui"}); }},
        {"export", [&] { impatient.export_(target_); }},
    };
    // Each writing operation must give up with the locked error after its wait.
    for (const auto& [name, call] : writers) {
      SCOPED_TRACE(name);
      const auto error = app_error_of(call);
      EXPECT_EQ(error.code(), "APP-MIGRATION-LOCKED");
      EXPECT_EQ(error.message(), std::string("迁移任务正被另一个操作使用：") + kId);
      // The detail reports the configured wait in seconds, so 50 ms becomes 0.05.
      EXPECT_EQ(error.detail()->dump(), R"({"migration_id":"task-1","waited_seconds":0.05})");
    }
    // status and check still answer while the lock is held, and the phase is untouched.
    EXPECT_EQ(impatient.status(target_)["phase"], "audit");
    EXPECT_EQ(impatient.check(target_, {.gate = "ui"})["passed"], true);

    // A holder that finishes within the wait lets the operation through.
    TestService patient({.clock = ticking_clock(), .lock_wait = std::chrono::seconds(20)});
    // held is captured by value. Closing it after 100 ms releases the lock well inside patient's
    // 20 s wait.
    std::thread release([held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::close(held);
    });
    // plan waits for the holder instead of failing.
    EXPECT_EQ(patient.plan(target_)["phase"], "ui_blueprint");
    release.join();
  }
  // Only the patient plan changed the task file.
  EXPECT_NE(read_file(state("migration.json")), before);
}

TEST_F(Operations, CheckNormalisesTheGateName) {
  set_items(Json::array({finished_ui_item("p")}));
  set_pages();
  // " DATA " is trimmed and lower-cased. The check passes because there are no dynamic items, and
  // the phase stays audit.
  const Json record = service_.check(target_, {.gate = " DATA "});
  // The two records are compared as dumps, so their key order is fixed as well.
  EXPECT_EQ(record.dump(), Json::parse(R"({"migration_id": "task-1", "phase": "audit", "gate": "data",
      "passed": true, "problems": [], "message": "迁移门禁已通过：data"})").dump());
  // The ideographic space U+3000 and a tab are trimmed too, and Ui becomes ui.
  EXPECT_EQ(service_.check(target_, {.gate = "\u3000Ui\t"})["gate"], "ui");
}

TEST(CheckWithoutTask, UnknownGateFailsBeforeAnythingIsRead) {
  TempDir dir;
  TestService service;
  // An existing empty directory and a path that does not exist get the same state error, so the
  // gate name is checked before the target is read.
  for (const fs::path& target : {dir.path(), dir / "missing"}) {
    const auto error = app_error_of([&] { service.check(target, {.gate = " Deploy "}); });
    EXPECT_EQ(error.code(), "APP-MIGRATION-STATE");
    // The message quotes the name as given, spaces included, and the hint lists the accepted gates
    // alphabetically.
    EXPECT_EQ(error.message(), "不支持的迁移门禁： Deploy ");
    EXPECT_EQ(error.fix_hint(), "gate 必须为：data, inventory, release, ui。");
  }
}

TEST_F(Operations, CheckFailureCarriesTheProblemsAndChangesNothing) {
  const std::string before = read_file(state("migration.json"));
  const auto error = app_error_of([&] { service_.check(target_, {.gate = "ui"}); });
  EXPECT_EQ(error.code(), "APP-MIGRATION-GATE");
  EXPECT_EQ(error.message(), "迁移门禁未通过：ui");
  EXPECT_EQ(error.fix_hint(), "按 detail.problems 修正覆盖矩阵、UI 蓝图或验收证据后重试。");
  // With no UI item at all, that problem comes before the blueprint one.
  EXPECT_EQ(error.detail()->dump(), R"({"gate":"ui","problems":["覆盖矩阵中没有 UI 项。","UI 蓝图中没有页面。"]})");
  // A failing check writes nothing.
  EXPECT_EQ(read_file(state("migration.json")), before);
}

TEST_F(Operations, VerifyRefusesInventoryOnlyOnceTheTaskLoads) {
  // check accepts inventory as a gate, but verify refuses it.
  auto error = app_error_of([&] { service_.verify(target_, {.gate = "inventory"}); });
  EXPECT_EQ(error.message(), "verify 不支持门禁：inventory");
  EXPECT_EQ(error.fix_hint(), "使用 ui、data 或 release。");
  // With current.json gone, the not-found error wins over the gate refusal, so the gate is judged
  // only after the task loads.
  fs::remove(target_ / ".corvix/migration/current.json");
  error = app_error_of([&] { service_.verify(target_, {.gate = "inventory"}); });
  EXPECT_EQ(error.code(), "APP-MIGRATION-NOT-FOUND");
}

TEST_F(Operations, VerifyStopsAtTheFirstFailingGate) {
  set_items(Json::array({finished_ui_item("p")}));
  // Asking for data still runs ui first. Without pages it fails there, and the error names ui.
  const auto error = app_error_of([&] { service_.verify(target_, {.gate = "data"}); });
  EXPECT_EQ(error.message(), "迁移门禁未通过：ui");
  // This hint differs from the one check gives for a failing gate.
  EXPECT_EQ(error.fix_hint(), "按 detail.problems 修正后重试。");
  EXPECT_EQ(error.detail()->dump(), R"({"gate":"ui","problems":["UI 蓝图中没有页面。"]})");
  // The phase stays audit, and not even the docs directory is created.
  EXPECT_EQ(phase(), "audit");
  EXPECT_FALSE(fs::exists(target_ / "docs"));
}

TEST_F(Operations, VerifySetsTheGatesPhaseWhateverTheCurrentOne) {
  set_items(Json::array({finished_ui_item("p")}));
  set_pages();
  // complete lies beyond the phase the UI gate leads to.
  edit("migration.json", [](Json& m) { m["phase"] = "complete"; });
  // "UI" is accepted in any case. Passing the UI gate sets data_integration even though this moves
  // the phase back.
  const Json record = service_.verify(target_, {.gate = "UI"});
  EXPECT_EQ(record.dump(), Json::parse(R"({"migration_id": "task-1", "phase": "data_integration", "gate": "ui",
      "passed": true, "problems": [], "message": "迁移门禁已通过，阶段已推进到 data_integration。"})").dump());
  EXPECT_EQ(phase(), "data_integration");
  // The acceptance document is written with the new phase.
  EXPECT_NE(read_file(target_ / "docs/marlo-app/migration-acceptance.md").find("- 当前阶段：`data_integration`"),
            std::string::npos);

  edit("migration.json", [](Json& m) { m["phase"] = "audit"; });
  // Starting from audit, a release verify runs every earlier gate and sets complete directly.
  EXPECT_EQ(service_.verify(target_, {.gate = "release"})["phase"], "complete");
  const Json status = service_.status(target_);
  // delivery_ready becomes true once the phase is complete.
  EXPECT_EQ(status["delivery_ready"], true);
  EXPECT_EQ(status["message"], "迁移已完成，可进入交付。");
}

TEST_F(Operations, DeliveryNeedsTheCompletePhase) {
  set_items(Json::array({finished_ui_item("p")}));
  set_pages();
  edit("migration.json", [](Json& m) { m["phase"] = "behavior_verification"; });
  const Json status = service_.status(target_);
  // Every gate passes, so no gate is required, but delivery_ready stays false outside complete.
  EXPECT_EQ(status["release_ready"], true);
  EXPECT_EQ(status["next_required_gate"], nullptr);
  EXPECT_EQ(status["delivery_ready"], false);
}

TEST_F(Operations, CurrentPointerHoldingANumberSelectsThatTask) {
  // Creates a task directory named 12345.
  write_task("12345");
  write_state(target_ / ".corvix/migration/current.json", parse(R"({"schema_version": 2, "migration_id": 12345})"));
  // The number in current.json is taken as the text "12345" and selects that directory.
  EXPECT_EQ(service_.status(target_)["migration_id"], "12345");
}

// --- Task creation.

class Creation : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(source_ / "src/pages/home.vue", "<template/>\n");
    // Each required target entry is created: .git and frontend as directories, the rest as files.
    for (std::string_view entry : TARGET_REQUIRED_PATHS) {
      if (entry == ".git" || entry == "frontend")
        fs::create_directories(target_ / entry);
      else
        write_file(target_ / entry, "x\n");
    }
  }
  // A clock that stands still: every creation happens in the same second.
  TestService service_{{.clock = [] {
    using namespace std::chrono;
    // Returns the same instant on every call, so default ids do not change between creations.
    return system_clock::time_point(sys_days{year{2026} / 3 / 1} + 9h);
  }}};
  TempDir dir_;
  const fs::path base_ = fs::canonical(dir_.path());
  const fs::path source_ = base_ / "app";
  const fs::path target_ = base_ / "app2";  // shares a prefix, is no child
};

TEST_F(Creation, CreatesAuditsExportsAndReports) {
  const Json record = service_.initialize(source_, target_);
  const std::string id = record["migration_id"];
  // Without a migration_id, the id comes from the clock.
  EXPECT_EQ(id, _default_migration_id(service_.clock()));
  EXPECT_EQ(record["phase"], "audit");
  EXPECT_EQ(record["message"], "迁移任务已初始化；请先把审计候选证据整理为逐页逐模块覆盖矩阵。");
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // The record has 21 keys, and its last three are message, audit and documents.
  ASSERT_EQ(keys.size(), 21u);
  EXPECT_EQ(keys[18], "message");
  EXPECT_EQ(keys[19], "audit");
  EXPECT_EQ(keys[20], "documents");
  // Counts the single home.vue source file.
  EXPECT_EQ(record["audit"]["file_count"], 1);
  EXPECT_EQ(record["documents"]["acceptance"], (target_ / "docs/marlo-app/migration-acceptance.md").string());
  const Json current = Json::parse(read_file(target_ / ".corvix/migration/current.json"));
  // The new task becomes current.
  EXPECT_EQ(current["migration_id"], id);
  EXPECT_TRUE(fs::exists(target_ / ".corvix/migration" / id / "audit-snapshot.json"));

  // The same second gives the same id: the second creation is refused and
  // changes nothing.
  const std::string task = read_file(target_ / ".corvix/migration" / id / "migration.json");
  // The standing clock yields the same default id again, which is refused as existing.
  const auto error = app_error_of([&] { service_.initialize(source_, target_); });
  EXPECT_EQ(error.code(), "APP-MIGRATION-EXISTS");
  EXPECT_EQ(error.message(), "迁移任务已存在：" + id);
  EXPECT_EQ(error.fix_hint(), "使用现有 migration_id，或指定新的 --migration-id。");
  EXPECT_EQ(read_file(target_ / ".corvix/migration" / id / "migration.json"), task);
}

TEST_F(Creation, RootsAreRefusedBeforeAnyWrite) {
  struct Case {
    fs::path source, target;
    const char* message;
  };
  fs::create_directories(target_ / "inner");
  // link-in sits outside target_ but resolves to a directory inside it.
  fs::create_directory_symlink(target_ / "inner", base_ / "link-in");
  // The cases are: the same directory, source inside target, source reached through the link,
  // target inside source, and finally a source that does not exist, which has its own message.
  for (const Case& c : {Case{source_, source_, "旧项目和目标项目不能相同，也不能互相包含。"},
                        Case{target_ / "inner", target_, "旧项目和目标项目不能相同，也不能互相包含。"},
                        Case{base_ / "link-in", target_, "旧项目和目标项目不能相同，也不能互相包含。"},
                        Case{source_, source_ / "src", "旧项目和目标项目不能相同，也不能互相包含。"},
                        Case{base_ / "nope", target_, "旧项目和目标项目都必须是已存在的目录。"}}) {
    const auto error = app_error_of([&] { service_.initialize(c.source, c.target); });
    EXPECT_EQ(error.code(), "APP-MIGRATION-PATH") << c.source;
    EXPECT_EQ(error.message(), c.message) << c.source;
  }
  // Removing two required entries makes the detail list both of them along with the target path.
  fs::remove(target_ / "README.md");
  fs::remove(target_ / "frontend");
  // An explicit valid id keeps the id rules out of this case.
  const auto error = app_error_of([&] { service_.initialize(source_, target_, {.migration_id = "m-1"}); });
  EXPECT_EQ(error.code(), "APP-MIGRATION-TARGET");
  EXPECT_EQ(error.detail()->dump(), R"({"missing":["README.md","frontend"],"target":")" + target_.string() + R"("})");
  // No state directory is created.
  EXPECT_FALSE(fs::exists(target_ / ".corvix/migration"));
}

TEST_F(Creation, NewTaskBecomesCurrentBesideEarlierOnes) {
  service_.initialize(source_, target_, {.migration_id = "first"});
  // A leading hyphen makes the id malformed, and no directory is made for it.
  const auto bad = app_error_of([&] { service_.initialize(source_, target_, {.migration_id = "-bad"}); });
  EXPECT_EQ(bad.message(), "migration_id 格式错误。");
  EXPECT_FALSE(fs::exists(target_ / ".corvix/migration/-bad"));
  // A current.json naming another task does not stop a creation.
  EXPECT_EQ(service_.initialize(source_, target_, {.migration_id = "second"})["migration_id"], "second");
  EXPECT_EQ(service_.status(target_)["migration_id"], "second");
  // The earlier task stays reachable by its id.
  EXPECT_EQ(service_.status(target_, {.migration_id = "first"})["migration_id"], "first");
}

// A path that is not UTF-8 would be stored raw in migration.json, and every
// later load of that file would fail.
TEST_F(Creation, RootsThatAreNotUtf8AreRefusedBeforeAnyWrite) {
  const fs::path gbk_source = base_ / "旧项目-\xbe\xc9";  // "旧" in GBK after the UTF-8 name
  fs::create_directories(gbk_source / "src");
  const fs::path gbk_target = base_ / "target-\xc4\xe3";  // "你" in GBK
  fs::create_directories(gbk_target);
  // The copy gives the non-UTF-8 target the same required entries, so only its name can cause the
  // refusal.
  fs::copy(target_, gbk_target, fs::copy_options::recursive);
  for (const auto& [source, target] : {std::pair{gbk_source, target_}, std::pair{source_, gbk_target}}) {
    SCOPED_TRACE(target.string());
    const auto error = app_error_of([&] { service_.initialize(source, target, {.migration_id = "m-1"}); });
    EXPECT_EQ(error.code(), "APP-MIGRATION-PATH");
    EXPECT_EQ(error.message(), "旧项目和目标项目的路径必须是有效的 UTF-8 文本。");
    // The error, turned into a dictionary and dumped, is valid UTF-8 even though the path behind
    // it is not.
    EXPECT_TRUE(support::is_valid_utf8(error.to_dict().dump())) << error.to_dict().dump();
    EXPECT_FALSE(fs::exists(target / ".corvix/migration"));
  }
}

// A task named like the pointer file would take its place: every later
// command without an id, and every creation, would fail.
TEST_F(Creation, AnIdNamingThePointerFileIsRefused) {
  // The comparison ignores case, so CURRENT.json is refused too, and nothing is created.
  for (const char* id : {"current.json", "CURRENT.json"}) {
    const auto error = app_error_of([&] { service_.initialize(source_, target_, {.migration_id = id}); });
    EXPECT_EQ(error.message(), "migration_id 格式错误。");
    EXPECT_FALSE(fs::exists(target_ / ".corvix/migration"));
  }
  service_.initialize(source_, target_, {.migration_id = "first"});
  // After the refusals a normal creation works, and the pointer names it.
  EXPECT_EQ(service_.status(target_)["migration_id"], "first");
}

TEST_F(Creation, StateDirectoryLinkedOutsideIsRefused) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(target_ / ".corvix");
  // The state directory is a link to a directory outside the target.
  fs::create_directory_symlink(outside, target_ / ".corvix/migration");
  const auto error = app_error_of([&] { service_.initialize(source_, target_, {.migration_id = "m-1"}); });
  EXPECT_EQ(error.code(), "APP-MIGRATION-PATH");
  // The creation is refused with a path error, and nothing is written through the link.
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace corvix::app::services::migration::testing
