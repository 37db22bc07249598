// The inventory, UI, data and release gates on task contexts built in memory.
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "migration_fixture.h"

namespace corvix::app::services::migration::testing {
namespace {

using Problems = std::vector<std::string>;

// Shorthand for support::parse_json_text, so every fixture below goes through the project's own
// reader.
Json J(const std::string& text) { return support::parse_json_text(text); }

// The artifacts a delivered product names, created under `root`.
Json artifacts(const fs::path& root) {
  // Each group names one path. The loop below creates that file under root, and the same object
  // becomes the product's implementation_artifacts, which the delivery-mode validator looks for on
  // disk.
  const Json groups = J(R"({
    "backend_api": ["backend/app/api/orders.py"], "backend_service": ["backend/app/services/orders.py"],
    "backend_schema": ["backend/app/schemas/orders.py"], "frontend_consumer": ["frontend/src/pages/Orders.tsx"],
    "tests": ["backend/tests/test_orders.py"], "openapi": ["docs/openapi.json"]})");
  // Only element 0 of each group is written, which covers every group here because each holds
  // exactly one path.
  for (auto it = groups.begin(); it != groups.end(); ++it) write_file(root / it.value()[0].get<std::string>(), "x\n");
  return groups;
}

// A verified Marlo product that is valid in delivery mode once `artifacts`
// exist.
Json product(const Json& key, const fs::path& root) {
  // product_key starts as an empty placeholder and is replaced at once, because tests pass keys of
  // several JSON kinds (text, array, object, number) that the literal cannot spell.
  Json p = J(R"({"product_key": "", "source": "marlo", "contract_status": "verified",
    "verification": {"attempted": true, "attempted_at": "2024-05-01T10:00:00+08:00",
                     "method": "marlo-app-data-builder", "outcome": "success"},
    "technical_contract": {"dataset_alias": "sales", "table_id": "t_orders",
      "fields": {"amount": {"field_name": "order_amount", "role": "measure", "result_alias": "amount"}},
      "required_business_roles": ["amount"]},
    "implementation_status": "verified"})");
  p["product_key"] = key;
  // Calling product() therefore also writes the artifact files under root as a side effect.
  p["implementation_artifacts"] = artifacts(root);
  return p;
}

// A dynamic item whose contract matches product(key).
Json dynamic_item(const std::string& id, const Json& key) {
  // The 已完成 status, checks, evidence and a verified contract with verified implementation make
  // this item pass the item rules, so a test that changes one member sees only that member's
  // problems.
  Json item = J(R"({"kind": "module", "status": "已完成", "dynamic": true, "target": {"route": "/r"},
    "acceptance": {"checks": ["c"], "evidence": ["e"]}, "remaining_issues": [], "unblock_conditions": [],
    "data_contract": {"status": "verified", "implementation_status": "verified", "evidence": ["run.json"]}})");
  item["id"] = id;
  // Set after parsing so that any JSON value, such as 42 or an array, can serve as the key.
  item["data_contract"]["product_key"] = key;
  return item;
}

// Builds TaskContext values in memory, with no task files. Only the data gate reaches the disk,
// and only for pactwise.json under target_.
class Gates : public ::testing::Test {
 protected:
  // The default blueprint holds one page, so the UI gate's empty-blueprint problem appears only
  // when a test passes an empty array.
  TaskContext context(const Json& items, const Json& pages = J(R"([{"route": "/r"}])")) {
    TaskContext c;
    c.migration_id = "task-1";
    c.target = target_;
    c.matrix = J(R"({"schema_version": 2, "items": []})");
    c.matrix["items"] = items;
    c.blueprint = J(R"({"schema_version": 2})");
    c.blueprint["pages"] = pages;
    // A non-zero file_count satisfies the inventory gate's audit rule;
    // InventoryAuditAndEmptyMatrix shows that 0 counts as empty.
    c.audit = J(R"({"file_count": 3})");
    return c;
  }
  void write_contract(const Json& document) {
    // This is the fixed path, relative to the target, from which the data gate reads the contract
    // document.
    write_file(target_ / "docs/marlo-app/pactwise.json", support::dump_pretty(document));
  }
  Json document_of(const std::vector<Json>& products) {
    Json d = J(R"({"schema_version": "1.1", "products": []})");
    for (const Json& p : products) d["products"].push_back(p);
    return d;
  }

  TempDir dir_;
  // Initialised after dir_ because of declaration order. canonical resolves any symbolic link in
  // the temporary path, so target_ itself contains none.
  const fs::path target_ = fs::canonical(dir_.path());
  TestService service_;
};

TEST_F(Gates, InventoryAuditAndEmptyMatrix) {
  // With an empty matrix and a null audit, the audit problem is reported before the matrix
  // problem.
  TaskContext c = context(Json::array());
  c.audit.reset();
  const Problems expected{"旧项目审计快照为空，请重新执行 migrate audit。",
                          "覆盖矩阵为空，请把审计候选证据整理为导航、页面、模块和状态项。"};
  EXPECT_EQ(service_._inventory_problems(c), expected);
  // A zero file_count gives exactly the same two problems as a missing snapshot.
  TaskContext zero = context(Json::array());
  zero.audit = J(R"({"file_count": 0})");
  EXPECT_EQ(service_._inventory_problems(zero), expected);
}

TEST_F(Gates, InventoryIdsOfEveryKind) {
  // Ids of a hand-edited Schema v1 matrix: missing ones are reported once;
  // repeats are found by JSON value, whatever the kind; nothing crashes.
  const Json items = J(R"([{"id": "b"}, {"id": "a"}, {"id": "b"}, {"id": "a"}, {"id": "c"}, {"id": "b"},
      {}, {"id": ""}, {"id": null}, {"id": "  "}, {"id": "  "},
      {"id": [1, "x"]}, {"id": [1, "x"]}, {"id": {"j": 2, "k": 1}}, {"id": {"k": 1, "j": 2}},
      {"id": 7}, {"id": 7.0}, {"id": true}, {"id": 1}, "not an object"])");
  // The missing-id message appears once for {}, "", null and the non-object item, while "  "
  // counts as an id. 7 and 7.0 are one value, and the two objects that differ only in member order
  // match. true and 1 are told apart. Each repeated id is listed once, in an order that matches
  // sorting by rendered text.
  EXPECT_EQ(service_._inventory_problems(context(items)),
            (Problems{"覆盖矩阵存在缺少稳定 ID 的项目。",
                      "覆盖矩阵存在重复 ID：  , 7, [1, 'x'], a, b, {'j': 2, 'k': 1}。"}))
      << "see the ids above";
}

TEST_F(Gates, UiGate) {
  // "Page" and "page " are not taken as UI kinds, because kind is neither lower-cased nor trimmed
  // here, so those two items give no problems.
  const Json items = J(R"([
    {"id": "not-ui", "kind": "Page", "status": "待实施"},
    {"id": "also-not", "kind": "page ", "status": "待实施"},
    {"id": "p1", "kind": "page", "status": "部分完成", "target": {"route": "", "files": ["f"]}, "acceptance": {}},
    {"id": "p2", "kind": "module", "status": "done", "target": {"route": "/x", "files": []},
     "acceptance": {"evidence": ["e"]}},
    {"id": "p3", "kind": "page_state", "status": "已完成", "target": {}, "acceptance": {"evidence": ["e"]}},
    {"id": "p3", "kind": "page_state", "status": "已完成", "target": {}, "acceptance": {"evidence": ["e"]}}])");
  // With no pages, the blueprint problem comes first. p1 has a target because files is non-empty,
  // even though route is empty. p2's unknown status "done" yields only the invalid-status problem.
  // The duplicated p3 is reported twice, because this gate keeps repeats.
  EXPECT_EQ(service_._ui_problems(context(items, Json::array())),
            (Problems{"UI 蓝图中没有页面。", "p1 尚未完成 UI 结构还原。", "p1 缺少布局验收证据。",
                      "p2 使用了无效迁移状态。", "p3 缺少目标路由或目标文件。", "p3 缺少目标路由或目标文件。"}));
  // An item of kind "Page" alone is no UI item, and the default page keeps the blueprint problem
  // away.
  EXPECT_EQ(service_._ui_problems(context(J(R"([{"id": "x", "kind": "Page"}])"))),
            Problems{"覆盖矩阵中没有 UI 项。"});
}

TEST_F(Gates, ReleaseGateCollectsAndDropsRepeats) {
  // p is finished, but its empty acceptance gives three problems, the first being the same
  // layout-evidence text the UI gate uses. x is a non-UI report that is not done.
  const Json items = J(R"([
    {"id": "p", "kind": "page", "status": "已完成", "target": {"route": "/"}, "acceptance": {}},
    {"id": "x", "kind": "report", "status": "待实施", "acceptance": {"checks": ["c"], "evidence": ["e"]}},
    {"id": "x", "kind": "report", "status": "待实施", "acceptance": {"checks": ["c"], "evidence": ["e"]}}])");
  // The two identical x items give their problem once, unlike in the UI gate.
  EXPECT_EQ(service_._release_problems(context(items)),
            (Problems{"p 缺少布局验收证据。", "p 缺少验收检查。", "p 缺少验收证据。", "x 尚未达到发布完成状态。"}));
}

TEST_F(Gates, DispatcherAndNextGate) {
  const TaskContext c = context(J(R"([{"id": "p", "kind": "page", "status": "待实施"}])"));
  // Only "ui" reaches the UI gate. Every other name, including the empty one and the mixed-case
  // "Inventory" and "Data", falls to the release gate, because the dispatcher does no normalising.
  EXPECT_EQ(service_._gate_problems(c, "ui"), service_._ui_problems(c));
  for (const char* other : {"release", "", "Inventory", "Data"})
    EXPECT_EQ(service_._gate_problems(c, other), service_._release_problems(c)) << other;
  // The first non-empty list names the gate: with data and release both failing the answer is
  // data, and with inventory and UI both failing it is inventory. All empty means no gate is
  // required.
  EXPECT_EQ(service_._next_required_gate({}, {}, {}, {}), std::nullopt);
  EXPECT_EQ(service_._next_required_gate({}, {}, {"d"}, {"r"}), "data");
  EXPECT_EQ(service_._next_required_gate({"i"}, {"u"}, {}, {}), "inventory");
}

TEST_F(Gates, DataGateItemRules) {
  // Only items whose dynamic is the JSON value true are checked, so 1 and "true" are skipped.
  const Json items = J(R"([
    {"id": "skip-1", "dynamic": 1}, {"id": "skip-2", "dynamic": "true"},
    {"id": "empty", "dynamic": true, "data_contract": {}},
    {"id": "cap", "dynamic": true, "data_contract": {"status": "Verified"}},
    {"id": "cand", "dynamic": true, "status": "已完成", "data_contract": {"status": "candidate"}},
    {"id": "ver", "dynamic": true, "data_contract": {"status": "verified", "implementation_status": "in_progress"}},
    {"id": "blk", "dynamic": true, "data_contract": {"status": "blocked"}, "unblock_conditions": ["  "]},
    {"id": "deg", "dynamic": true, "data_contract": {"status": "degraded", "evidence": ["e"]},
     "unblock_condition": "开通权限"},
    {"dynamic": true, "data_contract": {"status": []}},
    {"dynamic": true, "data_contract": {"status": {"a": 1}}}])");
  // Status is matched exactly, so "Verified" fails like an empty contract. A blank unblock
  // condition counts as none. deg passes with evidence and the singular unblock_condition text.
  // The two items without an id share one message. The missing document is reported last, after
  // all item rules.
  EXPECT_EQ(service_._data_problems(context(items)),
            (Problems{"empty 缺少有效的数据合同状态。", "cap 缺少有效的数据合同状态。",
                      "cand 仍是 candidate，尚未完成真实数据合同验证。", "cand 已标记完成，但真实数据合同不是 verified。",
                      "ver 的 verified 数据合同缺少验证证据。", "ver 的合同已验证，但数据层实现状态不是 verified。",
                      "blk 的 blocked 状态缺少证据。", "blk 的 blocked 状态缺少解除条件。",
                      "<missing-id> 缺少有效的数据合同状态。", "项目缺少 docs/marlo-app/pactwise.json。"}));
  // Without dynamic items the document is never looked at.
  write_file(target_ / "docs/marlo-app/pactwise.json", "[1");
  // If the data gate opened the "[1" file, it would report an unreadable-document problem, as
  // DataGateDocumentMissingOrUnreadable shows.
  EXPECT_EQ(service_._data_problems(context(J(R"([{"id": "s", "dynamic": false}])"))), Problems{});
}

TEST_F(Gates, DataGateDocumentMissingOrUnreadable) {
  const Json items = Json::array({dynamic_item("m", "orders")});
  // A directory standing at the document's path is reported as a missing document, not as an
  // unreadable one.
  fs::create_directories(target_ / "docs/marlo-app/pactwise.json");
  EXPECT_EQ(service_._data_problems(context(items)), Problems{"项目缺少 docs/marlo-app/pactwise.json。"});
  fs::remove(target_ / "docs/marlo-app/pactwise.json");
  write_file(target_ / "docs/marlo-app/pactwise.json", "{\"products\": [");
  const Problems problems = service_._data_problems(context(items));
  ASSERT_EQ(problems.size(), 1u);
  // The truncated JSON gives exactly one problem, which starts with the unreadable prefix and must
  // contain no line break.
  EXPECT_EQ(problems[0].rfind("pactwise.json 无法读取：", 0), 0u) << problems[0];
  EXPECT_EQ(problems[0].find('\n'), std::string::npos);
}

TEST_F(Gates, DataGateComparesItemsWithProducts) {
  const fs::path& root = target_;
  // Two products share the key orders. The blocked one comes first, so the verified one after it
  // must be the one the items compare against.
  Json early = product("orders", root);
  early["contract_status"] = "blocked";
  write_contract(document_of({early, product("orders", root), product(J(R"(["k", 1])"), root),
                              product(J(R"({"b": 2, "a": 1})"), root)}));
  Json array_key = dynamic_item("arr", J(R"(["k", 1])"));
  Json object_key = dynamic_item("obj", J(R"({"a": 1, "b": 2})"));
  Json mismatch = dynamic_item("mis", "orders");
  // This item differs from the product in implementation status. With status removed, it also
  // breaks the item rules, which gives the first problem.
  mismatch["data_contract"]["implementation_status"] = "implemented";
  mismatch["data_contract"].erase("status");
  // "orders " keeps its trailing space and is not found, so keys are not trimmed. An empty text
  // counts as no key at all.
  const Json items = Json::array({dynamic_item("ok", "orders"), array_key, object_key, dynamic_item("blank", "orders "),
                                  dynamic_item("nokey", ""), mismatch, dynamic_item("num", 42)});
  const Problems problems = service_._data_problems(context(items));
  // The item rules first, then the validator's own entries, prefixed (the
  // duplicate key, the blocked product, the keys that are not texts), then
  // the comparison, where keys of any kind are looked up as JSON values and
  // the last product with a key wins.
  ASSERT_GT(problems.size(), 6u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems.front(), "mis 缺少有效的数据合同状态。");
  for (std::size_t i = 1; i + 5 < problems.size(); ++i)
    EXPECT_EQ(problems[i].rfind("pactwise.json products[", 0), 0u) << problems[i];
  EXPECT_EQ(Problems(problems.end() - 5, problems.end()),
            (Problems{"blank 的数据产品 orders  未登记在 pactwise.json。", "nokey 缺少 data_contract.product_key。",
                      "mis 的合同状态与 pactwise.json 不一致。", "mis 的实现状态与 pactwise.json 不一致。",
                      "num 的数据产品 42 未登记在 pactwise.json。"}))
      << ::testing::PrintToString(problems);
  for (const std::string& p : problems) {
    // The ids are searched with a trailing space, the way each problem begins, so ok, arr and obj
    // raise nothing.
    EXPECT_EQ(p.find("ok "), std::string::npos) << p;
    EXPECT_EQ(p.find("arr "), std::string::npos) << p;
    EXPECT_EQ(p.find("obj "), std::string::npos) << p;
  }
}

TEST_F(Gates, DataGatePassesAValidDeliveredDocument) {
  write_contract(document_of({product("orders", target_)}));
  EXPECT_EQ(service_._data_problems(context(Json::array({dynamic_item("m", "orders")}))), Problems{});
  // The validator is called in delivery mode against the target: without
  // the artifacts on disk it reports them.
  fs::remove_all(target_ / "backend");
  const Problems problems = service_._data_problems(context(Json::array({dynamic_item("m", "orders")})));
  ASSERT_FALSE(problems.empty());
  // The only product is products[0], so every reported artifact falls under that prefix.
  for (const std::string& p : problems) EXPECT_EQ(p.rfind("pactwise.json products[0]", 0), 0u) << p;
}

TEST_F(Gates, DataGateDoesNotReadAContractOutsideTheProject) {
  TempDir outside;
  // This document is the same one that passes in DataGatePassesAValidDeliveredDocument; only its
  // place outside target_ gets it refused.
  write_file(outside / "pactwise.json", support::dump_pretty(document_of({product("orders", target_)})));
  fs::create_directories(target_ / "docs/marlo-app");
  // The link lies inside the project but resolves outside it.
  fs::create_symlink(outside / "pactwise.json", target_ / "docs/marlo-app/pactwise.json");
  EXPECT_EQ(service_._data_problems(context(Json::array({dynamic_item("m", "orders")}))),
            Problems{"pactwise.json 无法读取：文件经符号链接指向目标项目之外。"});
}

// Counts the contract-document comparisons one operation makes.
class CountingService : public TestService {
 public:
  using TestService::TestService;
  // Public so that a test can read it and reset it between operations.
  int comparisons = 0;

 protected:
  std::vector<std::string> _data_contract_document_problems(const TaskContext& context,
                                                            const std::vector<const Json*>& items) override {
    // Counts every call and then delegates, so the results are unchanged.
    ++comparisons;
    return TestService::_data_contract_document_problems(context, items);
  }
};

// Runs on real task files in a target project instead of in-memory contexts.
class GateReuse : public TaskWorld {};

TEST_F(GateReuse, VerifyAndItsExportValidateTheContractOnce) {
  write_file(source_ / "a.vue", "x\n");
  CountingService service({.clock = ticking_clock()});
  // The audit snapshot of one source file satisfies the inventory gate's audit rule.
  service.audit(target_);
  Json contract = J(R"({"schema_version": "1.1", "products": []})");
  contract["products"].push_back(product("orders", target_));
  write_file(target_ / "docs/marlo-app/pactwise.json", support::dump_pretty(contract));
  // One dynamic item matching the stored product, plus one page, makes every gate pass, so verify
  // can reach complete.
  edit("coverage-matrix.json", [&](Json& m) { m["items"] = Json::array({dynamic_item("m", "orders")}); });
  edit("ui-blueprint.json", [](Json& b) { b["pages"] = J(R"([{"route": "/r"}])"); });

  EXPECT_EQ(service.verify(target_, {.gate = "release"})["phase"], "complete");
  // A release verify that ends in complete compares the document once, even though verify also
  // runs the earlier gates (see VerifyStopsAtTheFirstFailingGate).
  EXPECT_EQ(service.comparisons, 1);
  service.comparisons = 0;
  service.status(target_);
  // status reports results for several gates, yet it also compares the document only once.
  EXPECT_EQ(service.comparisons, 1);
}

}  // namespace
}  // namespace corvix::app::services::migration::testing
