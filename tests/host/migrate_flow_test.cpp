// One migration from beginning to end, through the corvix command the way a
// user runs it: init, plan, filling the matrix and the contract, then check
// and verify of every gate, failing first (and changing nothing), then
// passing and moving the phase.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include "corvix/support/json.h"

#include "corvix/support/json_text.h"
#include "corvix/support/process.h"
#include "host/corvix_command.h"
#include "testing/fixtures.h"

namespace {

using corvix::testing::run_corvix;

namespace fs = std::filesystem;
using corvix::support::run_process;
using corvix::testing::read_file;
using corvix::testing::TempDir;
using corvix::testing::write_file;
using Json = ::corvix::support::Json;

// The fixed name and email let commit run without any user git config. The 30 s timeout bounds a
// hung git. ASSERT_EQ returns only from this helper, so SetUp goes on after a failed call, with
// the test already marked failed.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
  auto r = run_process({.argv = args, .timeout = std::chrono::seconds(30)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Every entry below `root` with its kind, mode, size, modification time and
// content: equal snapshots mean nothing was written.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Keys are paths relative to root, so two snapshots of one tree compare entry by entry; std::map
  // makes iteration order irrelevant.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Nanosecond mtime is included, so rewriting a file with identical content still counts as a
    // change.
    std::string facts = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // Only regular files add their content; directories are described by mode, size and mtime,
    // which change when entries are added to or removed from them.
    if (it->is_regular_file()) facts += ":" + read_file(it->path());
    out[fs::relative(it->path(), root).string()] = facts;
  }
  return out;
}

class MigrateFlow : public ::testing::Test {
 protected:
  // git status of the old project then shows one modified page and two untracked directories
  // (build, node_modules), the three lines FromInitToDelivery expects.
  void SetUp() override {
    // The old project: a dirty git repository with dependency and build
    // output that the audit must leave out.
    write_file(old_ / "src/pages/Orders.vue", "<template>orders</template>\n");
    write_file(old_ / "src/router/index.js", "export default []\n");
    write_file(old_ / "src/api/orders.ts", "export {}\n");
    write_file(old_ / "node_modules/lib/index.js", "x\n");
    write_file(old_ / "build/app.js", "x\n");
    // -b main fixes the branch name whatever git's configured default is.
    git(old_, {"init", "-q", "-b", "main"});
    git(old_, {"add", "src"});
    git(old_, {"commit", "-q", "-m", "old"});
    write_file(old_ / "src/pages/Orders.vue", "<template>changed</template>\n");

    // The template project: a git repository with the template's paths.
    for (const char* f : {".corvix/app.json", "README.md", "app.yaml", "backend/app.py", "backend/CLAUDE.md",
                          "docs/vantry-contract.md", "frontend/package.json"})
      write_file(target_ / f, "x\n");
    // The target repository is initialized but nothing is committed in it.
    git(target_, {"init", "-q", "-b", "main"});
  }

  // On failure it returns a null Json instead of parsing, so the caller's field checks fail and
  // the command's output is reported, in place of a parse error.
  Json run_ok(std::vector<std::string> args) {
    args.insert(args.begin(), {"app", "migrate"});
    args.push_back("--json");
    auto r = run_corvix(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }

  // Runs a command that must fail with APP-MIGRATION-GATE and write nothing,
  // and returns its detail.
  Json run_gate_failure(std::vector<std::string> args) {
    // Both trees are snapshotted before the command so that any file the failing command creates,
    // removes or touches shows up as a difference.
    const auto old_tree = tree_of(old_);
    const auto target_tree = tree_of(target_);
    args.insert(args.begin(), {"app", "migrate"});
    args.push_back("--json");
    auto r = run_corvix(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const Json error = Json::parse(r.out)["error"];
    EXPECT_EQ(error["code"], "APP-MIGRATION-GATE");
    EXPECT_EQ(tree_of(old_), old_tree);
    EXPECT_EQ(tree_of(target_), target_tree);
    // The code is checked here, so callers compare only the gate name and its problems.
    return error["detail"];
  }

  // The phase is read from migration.json on disk, so tests see what was persisted, not just what
  // a command printed.
  std::string phase() const {
    return Json::parse(read_file(task_ / "migration.json"))["phase"].get<std::string>();
  }

  // Read-modify-write of one task file, written back pretty-printed with a trailing newline.
  void edit(const std::string& name, const std::function<void(Json&)>& change) {
    Json doc = Json::parse(read_file(task_ / name));
    change(doc);
    write_file(task_ / name, corvix::support::dump_pretty(doc) + "\n");
  }

  // Returns a reference into matrix so the caller edits the item in place. An id with no item
  // throws, which fails the test.
  Json& item(Json& matrix, const std::string& id) {
    for (Json& i : matrix["items"])
      if (i["id"] == id) return i;
    throw std::runtime_error("no item " + id);
  }

  TempDir dir_;
  // canonical resolves links in the temporary path, so paths the command prints (such as target in
  // an error detail) equal the strings built here.
  const fs::path base_ = fs::canonical(dir_.path());
  const fs::path old_ = base_ / "old-app";
  const fs::path target_ = base_ / "dashboard";
  // mig-001 is the id FromInitToDelivery passes to init.
  const fs::path task_ = target_ / ".corvix/migration/mig-001";
};

// One verified product for the contract file. The data gate later requires each of its six
// implementation artifact paths to exist under the target.
const char* kProduct = R"({
  "product_key": "orders", "source": "marlo", "contract_status": "verified",
  "verification": {"attempted": true, "attempted_at": "2026-03-01T10:00:00+08:00",
                   "method": "marlo-app-data-builder", "outcome": "success"},
  "technical_contract": {"dataset_alias": "sales", "table_id": "t_orders",
    "fields": {"amount": {"field_name": "order_amount", "role": "measure", "result_alias": "amount"}},
    "required_business_roles": ["amount"]},
  "implementation_status": "verified",
  "implementation_artifacts": {
    "backend_api": ["backend/app/api/orders.py"], "backend_service": ["backend/app/services/orders.py"],
    "backend_schema": ["backend/app/schemas/orders.py"], "frontend_consumer": ["frontend/src/pages/Orders.tsx"],
    "tests": ["backend/tests/test_orders.py"], "openapi": ["docs/openapi.json"]}})";

TEST_F(MigrateFlow, FromInitToDelivery) {
  // --- init and plan.
  Json record = run_ok({"init", old_.string(), target_.string(), "--migration-id", "mig-001"});
  EXPECT_EQ(record["phase"], "audit");
  EXPECT_EQ(record["audit"]["file_count"], 3);  // node_modules and build are pruned
  EXPECT_EQ(record["message"], "迁移任务已初始化；请先把审计候选证据整理为逐页逐模块覆盖矩阵。");
  const Json snapshot = Json::parse(read_file(task_ / "audit-snapshot.json"));
  EXPECT_EQ(snapshot["source_git"]["detected"], true);
  // git's output comes trimmed as a whole, so the first line loses its blank.
  EXPECT_EQ(snapshot["source_git"]["status"], Json::parse(R"(["M src/pages/Orders.vue", "?? build/", "?? node_modules/"])"))
      << snapshot["source_git"].dump();
  // init also writes the four documents under the target's docs directory.
  for (const char* doc : {"migration-plan.md", "ui-spec.md", "data-spec.md", "migration-acceptance.md"})
    EXPECT_TRUE(fs::exists(target_ / "docs/marlo-app" / doc)) << doc;

  // plan moves the phase from audit to ui_blueprint.
  record = run_ok({"plan", target_.string()});
  EXPECT_EQ(record["phase"], "ui_blueprint");
  EXPECT_EQ(record["message"], "迁移计划和规格文档已生成。");

  // --- The matrix as people first fill it: the UI is not rebuilt yet.
  edit("coverage-matrix.json", [](Json& m) {
    // nav-main is complete with evidence. page-orders is only partly done and has a candidate data
    // contract. export-job is pending with empty target and acceptance. Each later gate reports
    // problems from a different part of this state.
    m["items"] = Json::parse(R"([
      {"id": "nav-main", "kind": "navigation", "status": "已完成", "dynamic": false,
       "target": {"route": "/", "files": ["frontend/src/App.tsx"]},
       "acceptance": {"checks": ["菜单顺序一致"], "evidence": ["shots/nav.png"]},
       "remaining_issues": [], "unblock_conditions": []},
      {"id": "page-orders", "kind": "page", "status": "部分完成", "dynamic": true,
       "target": {"route": "/orders"}, "acceptance": {"checks": ["筛选与表格"], "evidence": []},
       "remaining_issues": ["分页未还原"], "unblock_conditions": [],
       "data_contract": {"product_key": "orders", "status": "candidate", "implementation_status": "in_progress",
                         "evidence": []}},
      {"id": "export-job", "kind": "job", "status": "待实施", "dynamic": false, "target": {}, "acceptance": {},
       "remaining_issues": [], "unblock_conditions": []}])");
  });
  // The empty blueprint, page-orders not being done and its missing evidence; nav-main and
  // export-job appear in none of the ui problems.
  const Json ui_problems = Json::parse(R"(["UI 蓝图中没有页面。", "page-orders 尚未完成 UI 结构还原。",
      "page-orders 缺少布局验收证据。"])");
  Json detail = run_gate_failure({"check", target_.string(), "--gate", "ui"});
  EXPECT_EQ(detail, Json({{"gate", "ui"}, {"problems", ui_problems}}));
  // verify fails with the same problems as check, and the phase stays at ui_blueprint.
  detail = run_gate_failure({"verify", target_.string(), "--gate", "ui"});
  EXPECT_EQ(detail, Json({{"gate", "ui"}, {"problems", ui_problems}}));
  EXPECT_EQ(phase(), "ui_blueprint");

  // --- The UI is rebuilt.
  edit("ui-blueprint.json", [](Json& b) {
    b["navigation"] = Json::parse(R"([{"label": "订单", "route": "/orders"}])");
    b["pages"] = Json::parse(R"([{"route": "/orders", "modules": ["filters", "table"]}])");
  });
  edit("coverage-matrix.json", [&](Json& m) {
    item(m, "page-orders")["status"] = "已完成";
    item(m, "page-orders")["acceptance"]["evidence"] = Json::array({"shots/orders.png"});
  });
  // A passing verify advances the phase by one step, here to data_integration.
  record = run_ok({"verify", target_.string(), "--gate", "ui"});
  EXPECT_EQ(record["message"], "迁移门禁已通过，阶段已推进到 data_integration。");
  EXPECT_EQ(phase(), "data_integration");

  // --- The data gate: the contract is still a candidate and not registered.
  const Json data_problems = Json::parse(R"(["page-orders 仍是 candidate，尚未完成真实数据合同验证。",
      "page-orders 已标记完成，但真实数据合同不是 verified。", "项目缺少 docs/marlo-app/pactwise.json。"])");
  // " DATA " with spaces and capitals is accepted and reported back as "data".
  detail = run_gate_failure({"check", target_.string(), "--gate", " DATA "});
  EXPECT_EQ(detail, Json({{"gate", "data"}, {"problems", data_problems}}));
  detail = run_gate_failure({"verify", target_.string(), "--gate", "data"});
  EXPECT_EQ(detail, Json({{"gate", "data"}, {"problems", data_problems}}));

  // The contract verified and registered, but its artifacts not on disk yet.
  edit("coverage-matrix.json", [&](Json& m) {
    // Marking the contract verified clears the first two data problems; writing pactwise.json
    // below clears the third.
    item(m, "page-orders")["data_contract"] = Json::parse(
        R"({"product_key": "orders", "status": "verified", "implementation_status": "verified",
            "evidence": ["runs/orders-2026-03-01.json"]})");
  });
  // The contract file holds one product, the verified one from kProduct.
  Json contract = Json::parse(R"({"schema_version": "1.1", "products": []})");
  contract["products"].push_back(Json::parse(kProduct));
  write_file(target_ / "docs/marlo-app/pactwise.json", corvix::support::dump_pretty(contract) + "\n");
  // What remains are the artifact files that do not exist yet. Each problem names the product's
  // implementation_artifacts entry.
  detail = run_gate_failure({"verify", target_.string(), "--gate", "data"});
  ASSERT_FALSE(detail["problems"].empty());
  for (const Json& p : detail["problems"])
    EXPECT_EQ(p.get<std::string>().rfind("pactwise.json products[0].implementation_artifacts.", 0), 0u) << p;

  // Creating the six files listed in kProduct is what clears the data gate.
  for (const char* f : {"backend/app/api/orders.py", "backend/app/services/orders.py", "backend/app/schemas/orders.py",
                        "frontend/src/pages/Orders.tsx", "backend/tests/test_orders.py", "docs/openapi.json"})
    write_file(target_ / f, "real code\n");
  // The phase now stands at behavior_verification, both in the reply and on disk.
  record = run_ok({"verify", target_.string(), "--gate", "data"});
  EXPECT_EQ(phase(), "behavior_verification");
  EXPECT_EQ(record["phase"], "behavior_verification");

  // --- The release gate: one job is not done and has no acceptance.
  const Json release_problems = Json::parse(R"(["export-job 尚未达到发布完成状态。", "export-job 缺少验收检查。",
      "export-job 缺少验收证据。"])");
  // All three release problems concern export-job: not done, no checks, no evidence.
  detail = run_gate_failure({"check", target_.string(), "--gate", "release"});
  EXPECT_EQ(detail, Json({{"gate", "release"}, {"problems", release_problems}}));
  detail = run_gate_failure({"verify", target_.string(), "--gate", "release"});
  EXPECT_EQ(detail, Json({{"gate", "release"}, {"problems", release_problems}}));
  // status reports delivery_ready false while the release gate has not passed.
  EXPECT_EQ(run_ok({"status", target_.string()})["delivery_ready"], false);

  edit("coverage-matrix.json", [&](Json& m) {
    item(m, "export-job")["status"] = "已完成";
    item(m, "export-job")["acceptance"] = Json::parse(R"({"checks": ["导出文件可打开"], "evidence": ["runs/export.log"]})");
  });
  // The whole reply is compared as text: phase complete, gate release, passed true and an empty
  // problems list.
  record = run_ok({"verify", target_.string(), "--gate", "release"});
  EXPECT_EQ(record.dump(), Json::parse(R"({"migration_id": "mig-001", "phase": "complete", "gate": "release",
      "passed": true, "problems": [], "message": "迁移门禁已通过，阶段已推进到 complete。"})").dump());

  // After completion status has no next gate (null) and reports the migration ready for delivery.
  const Json status = run_ok({"status", target_.string()});
  EXPECT_EQ(status["phase"], "complete");
  EXPECT_EQ(status["delivery_ready"], true);
  EXPECT_EQ(status["next_required_gate"], nullptr);
  EXPECT_EQ(status["message"], "迁移已完成，可进入交付。");
  // The acceptance report on disk is regenerated to show deliverable true and no open issues.
  const std::string report = read_file(target_ / "docs/marlo-app/migration-acceptance.md");
  EXPECT_NE(report.find("- 可交付：`true`"), std::string::npos) << report;
  EXPECT_NE(report.find("## 未完成问题\n\n- 无\n"), std::string::npos) << report;

  // The plain form prints the message; export regenerates without moving
  // anything.
  auto plain = run_corvix({"app", "migrate", "export", target_.string(), "--migration-id", "mig-001"});
  // export only rewrites the documents, so the phase read from disk is still complete.
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "迁移文档已从当前状态重新生成。\n");
  EXPECT_EQ(phase(), "complete");
}

TEST_F(MigrateFlow, CommandErrors) {
  // An unknown gate fails even where there is no task.
  auto r = run_corvix({"app", "migrate", "check", base_.string(), "--gate", "deploy"});
  // An unknown gate fails before any task lookup; the hint lists the four accepted gates in
  // alphabetical order.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "APP-MIGRATION-STATE: 不支持的迁移门禁：deploy\ngate 必须为：data, inventory, release, ui。\n");
  // The hints name commands that exist as written.
  r = run_corvix({"app", "migrate", "status", target_.string()});
  EXPECT_EQ(r.err, "APP-MIGRATION-NOT-FOUND: 目标项目没有当前迁移任务。\n先执行 corvix app migrate init。\n");
  // init without --migration-id succeeds, and audit then finds that task through current.json.
  EXPECT_EQ(run_corvix({"app", "migrate", "init", old_.string(), target_.string()}).exit_code, 0);
  EXPECT_EQ(run_corvix({"app", "migrate", "audit", target_.string()}).exit_code, 0);
  EXPECT_EQ(run_corvix({"app", "migrate", "check", target_.string()}).exit_code, 2);  // --gate is required
  // inventory is a valid gate for check but refused by verify, which accepts only ui, data or
  // release.
  EXPECT_EQ(run_corvix({"app", "migrate", "verify", target_.string(), "--gate", "inventory"}).err,
            "APP-MIGRATION-STATE: verify 不支持门禁：inventory\n使用 ui、data 或 release。\n");
  // Without app.yaml the target no longer has every template path; init fails with detail listing
  // the missing paths and the target.
  fs::remove(target_ / "app.yaml");
  r = run_corvix({"app", "migrate", "init", old_.string(), target_.string(), "--migration-id", "second", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Json::parse(r.out)["error"]["detail"].dump(),
            R"({"missing":["app.yaml"],"target":")" + target_.string() + R"("})");
}

}  // namespace
