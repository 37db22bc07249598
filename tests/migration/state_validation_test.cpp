/*
 * Drives _load_context over a fixture task whose three state files are edited one member at a
 * time. Validation reports only the first failing check, in a fixed order: version, then id, then
 * phase, then matrix and blueprint shape, each with its own message and no detail. Schema v2
 * matrices then have their items checked, and every problem is collected into detail. The two
 * helpers behind this, _matrix_schema_problems and _item_list, are also exercised with members of
 * every JSON kind.
 */
#include "migration_fixture.h"

namespace corvix::app::services::migration::testing {
namespace {

using StateValidation = TaskWorld;

// A schema v2 matrix item that passes every check; the cases change single members of it.
Json sound_item() {
  return parse(R"({"id": "nav-main", "kind": "navigation", "status": "待实施", "dynamic": false,
                   "target": {}, "acceptance": {}, "remaining_issues": [], "unblock_conditions": []})");
}

struct StateCase {
  std::string name;
  // Edits the freshly set-up task to bring about one failure.
  std::function<void(TaskWorld&)> arrange;
  std::string message;
};

TEST_F(StateValidation, FirstFailingTestWins) {
  // Sets schema_version to v in all three files, so the versions agree with each other yet are
  // unsupported.
  auto all_versions = [](const Json& v) {
    return [v](TaskWorld& w) {
      for (const char* f : {"migration.json", "coverage-matrix.json", "ui-blueprint.json"})
        w.edit(f, [&](Json& d) { d["schema_version"] = v; });
    };
  };
  auto set = [](const char* file, const char* key, Json value) {
    return [=](TaskWorld& w) { w.edit(file, [&](Json& d) { d[key] = value; }); };
  };
  auto erase = [](const char* file, const char* key) {
    return [=](TaskWorld& w) { w.edit(file, [&](Json& d) { d.erase(key); }); };
  };
  const std::string version = "迁移状态 schema_version 不受支持。";
  const std::string id = "迁移状态文件的 migration_id 不一致。";
  const std::string phase = "迁移阶段值无效。";
  const std::string shape = "迁移矩阵或 UI 蓝图格式错误。";
  // All three versions must equal 2 here, so a v1 matrix beside a v2 task fails even though a task
  // with all three files at v1 loads. When both the version and the id are wrong, the version
  // message wins.
  const std::vector<StateCase> cases = {
      {"v2 task beside a v1 matrix", set("coverage-matrix.json", "schema_version", 1), version},
      {"blueprint without version", erase("ui-blueprint.json", "schema_version"), version},
      {"all three at 3", all_versions(3), version},
      {"all three text", all_versions("2"), version},
      {"all three null", all_versions(nullptr), version},
      {"all three true", all_versions(true), version},
      {"all three array", all_versions(Json::array({2})), version},
      {"version and id both wrong",
       [&](TaskWorld& w) {
         set("ui-blueprint.json", "schema_version", 3)(w);
         set("ui-blueprint.json", "migration_id", "other")(w);
       },
       version},
      {"blueprint names another task", set("ui-blueprint.json", "migration_id", "task-2"), id},
      {"matrix without id", erase("coverage-matrix.json", "migration_id"), id},
      {"task document id of another kind", set("migration.json", "migration_id", Json::array({"task-1"})), id},
      {"phase done", set("migration.json", "phase", "done"), phase},
      {"phase missing", erase("migration.json", "phase"), phase},
      {"phase in capitals", set("migration.json", "phase", "AUDIT"), phase},
      {"phase an object", set("migration.json", "phase", Json::object()), phase},
      {"items an object", set("coverage-matrix.json", "items", Json::object()), shape},
      {"items missing", erase("coverage-matrix.json", "items"), shape},
      {"pages missing", erase("ui-blueprint.json", "pages"), shape},
      {"pages a text", set("ui-blueprint.json", "pages", "home"), shape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh fixture: the base directory is removed and SetUp is run again
    // so that one case's edits do not leak into the next.
    fs::remove_all(base_);
    SetUp();
    c.arrange(*this);
    auto error = app_error_of([&] { service_._load_context(target_, std::nullopt); });
    EXPECT_EQ(error.code(), "APP-MIGRATION-STATE");
    EXPECT_EQ(error.message(), c.message);
    // These failures carry neither a fix hint nor detail, unlike the v2 item failure below.
    EXPECT_FALSE(error.fix_hint());
    EXPECT_FALSE(error.detail());
  }
}

TEST_F(StateValidation, AcceptedShapes) {
  // The seven accepted phases; the failing cases show that spelling and case must match exactly.
  for (const char* phase : {"audit", "ui_blueprint", "ui_skeleton", "data_integration", "behavior_verification",
                            "release_verification", "complete"}) {
    edit("migration.json", [&](Json& d) { d["phase"] = phase; });
    EXPECT_NO_THROW(service_._load_context(target_, std::nullopt)) << phase;
  }
  // Only pages of the blueprint is looked at; a whole float is the number.
  edit("ui-blueprint.json", [](Json& d) {
    d.erase("shell");
    d["navigation"] = 7;
  });
  edit("migration.json", [](Json& d) { d["schema_version"] = 2.0; });
  EXPECT_NO_THROW(service_._load_context(target_, std::nullopt));
}

TEST_F(StateValidation, SchemaV1TasksSkipTheItemCheck) {
  for (const char* f : {"migration.json", "coverage-matrix.json", "ui-blueprint.json"})
    edit(f, [](Json& d) { d["schema_version"] = 1; });
  // When the version is 1, items that would fail every v2 check load untouched, all four of them.
  edit("coverage-matrix.json", [](Json& d) { d["items"] = parse(R"([{}, "page", 3, {"status": ["x"], "id": {"a": 1}}])"); });
  EXPECT_EQ(service_._load_context(target_, std::nullopt).matrix["items"].size(), 4u);
}

TEST_F(StateValidation, SchemaV2ItemsCarryEveryProblemInDetail) {
  Json items = Json::array();
  items.push_back(sound_item());
  // Item 0 is sound, item 1 is an empty object that fails every member check, item 2 is not an
  // object, and item 3 is dynamic without a data_contract.
  items.push_back(Json::object());
  items.push_back("page");
  Json dynamic = sound_item();
  dynamic["dynamic"] = true;
  items.push_back(dynamic);
  edit("coverage-matrix.json", [&](Json& d) { d["items"] = items; });
  auto error = app_error_of([&] { service_._load_context(target_, std::nullopt); });
  EXPECT_EQ(error.code(), "APP-MIGRATION-STATE");
  // Unlike the first-failure checks, this error carries a fix hint that points at detail.problems.
  EXPECT_EQ(error.message(), "迁移覆盖矩阵不符合 Schema v2。");
  EXPECT_EQ(error.fix_hint(), "按 detail.problems 修正字段名、类型和动态数据合同。");
  // Problems follow item position and, within an item, member order. An item that is not an object
  // yields a single problem. The empty item gets no data_contract problem because its dynamic
  // member is not true.
  const Json expected = parse(R"({"problems": [
      "items[1].id 必须是非空字符串。", "items[1].kind 必须是非空字符串。", "items[1].status 使用了无效迁移状态。",
      "items[1].dynamic 必须是布尔值。", "items[1].target 必须是对象。", "items[1].acceptance 必须是对象。",
      "items[1].remaining_issues 必须是数组。", "items[1].unblock_conditions 必须是数组。",
      "items[2] 必须是对象。", "items[3].data_contract 必须是对象。"]})");
  EXPECT_EQ(error.detail(), expected);
}

TEST(MatrixSchemaProblems, MembersOfEveryJsonKindNeverCrash) {
  TestService service;
  const std::vector<std::string> kinds = {"null", "true", "0", "1", "-1.5", "\"\"", "\" \\u3000\\t\"", "[]", "[1, [2]]",
                                          "{}", "{\"a\": {\"b\": []}}"};
  // Each member in turn takes each JSON kind, with dynamic true and a contract present, so that
  // the checker and _item_list must read any type without throwing.
  for (const char* member : {"id", "kind", "status", "dynamic", "target", "acceptance", "remaining_issues",
                             "unblock_conditions", "data_contract"}) {
    for (const auto& kind : kinds) {
      Json item = sound_item();
      item["dynamic"] = true;
      item["data_contract"] = Json::object();
      item[member] = parse(kind);
      SCOPED_TRACE(std::string(member) + " = " + kind);
      EXPECT_NO_THROW(service._matrix_schema_problems(Json::array({item})));
      EXPECT_NO_THROW(service._item_list(item, "remaining_issues", "remaining_issue"));
    }
  }
}

struct ItemCase {
  std::string name;
  std::string item;
  std::vector<std::string> problems;
};

TEST(MatrixSchemaProblems, OneTestPerMember) {
  TestService service;
  // Each case overlays its members onto the sound item. Blankness covers ideographic spaces, but
  // an id with blanks around a name passes untrimmed. Status must come from the fixed set, which
  // includes both a Chinese label and "blocked". data_contract is checked only when dynamic is
  // true.
  const std::vector<ItemCase> cases = {
      {"sound", R"({})", {}},
      {"id of blanks", R"({"id": "   "})", {"items[0].id 必须是非空字符串。"}},
      {"id of ideographic spaces", R"({"id": "\u3000\u3000"})", {"items[0].id 必须是非空字符串。"}},
      {"id with blanks around a name", R"({"id": "  nav  "})", {}},
      {"id a number", R"({"id": 7})", {"items[0].id 必须是非空字符串。"}},
      {"id an array", R"({"id": ["a"]})", {"items[0].id 必须是非空字符串。"}},
      {"kind empty", R"({"kind": ""})", {"items[0].kind 必须是非空字符串。"}},
      {"status outside the set", R"({"status": "done"})", {"items[0].status 使用了无效迁移状态。"}},
      {"status an array", R"({"status": ["已完成"]})", {"items[0].status 使用了无效迁移状态。"}},
      {"status an object", R"({"status": {"已完成": 1}})", {"items[0].status 使用了无效迁移状态。"}},
      {"status finished", R"({"status": "已完成"})", {}},
      {"status blocked", R"({"status": "blocked"})", {}},
      {"dynamic the text true", R"({"dynamic": "true"})", {"items[0].dynamic 必须是布尔值。"}},
      {"dynamic the number 1", R"({"dynamic": 1})", {"items[0].dynamic 必须是布尔值。"}},
      {"target a list", R"({"target": []})", {"items[0].target 必须是对象。"}},
      {"acceptance null", R"({"acceptance": null})", {"items[0].acceptance 必须是对象。"}},
      {"remaining issues a text", R"({"remaining_issues": "x"})", {"items[0].remaining_issues 必须是数组。"}},
      {"dynamic without contract", R"({"dynamic": true})", {"items[0].data_contract 必须是对象。"}},
      {"dynamic with a null contract", R"({"dynamic": true, "data_contract": null})", {"items[0].data_contract 必须是对象。"}},
      {"dynamic with a contract", R"({"dynamic": true, "data_contract": {}})", {}},
      {"not dynamic, no contract", R"({"dynamic": false, "data_contract": 5})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json item = sound_item();
    const Json changes = parse(c.item);
    for (const auto& [k, v] : changes.items()) item[k] = v;
    EXPECT_EQ(service._matrix_schema_problems(Json::array({item})), c.problems);
  }
  // An empty item list yields no problems.
  EXPECT_EQ(service._matrix_schema_problems(Json::array()), std::vector<std::string>{});
  // An items value that is not an array is a usage error, thrown as std::invalid_argument rather
  // than reported as a problem.
  EXPECT_THROW(service._matrix_schema_problems(Json::object()), std::invalid_argument);
}

TEST(MatrixSchemaProblems, AllItemsInOrderWithTheirPositions) {
  TestService service;
  // Six items: three sound ones, a text at index 3, a null kind at index 4, and at index 5 a
  // dynamic item that lacks both unblock_conditions and data_contract.
  Json items = Json::array({sound_item(), sound_item(), sound_item(), "page", sound_item(), Json::object()});
  items[4]["kind"] = nullptr;
  items[5] = Json::object({{"id", "x"}, {"kind", "page"}, {"status", "待实施"}, {"dynamic", true}, {"target", Json::object()},
                           {"acceptance", Json::object()}, {"remaining_issues", Json::array()}});
  // Every item is checked, in order and indexed from zero; checking does not stop at the first bad
  // item.
  EXPECT_EQ(service._matrix_schema_problems(items),
            (std::vector<std::string>{"items[3] 必须是对象。", "items[4].kind 必须是非空字符串。",
                                      "items[5].unblock_conditions 必须是数组。", "items[5].data_contract 必须是对象。"}));
}

struct ListCase {
  std::string name;
  std::string item;
  std::vector<std::string> expected;
};

TEST(ItemList, PluralFirstThenSingular) {
  TestService service;
  // The plural member wins whenever it is an array, even an empty one. Its blank entries are
  // dropped, other text is kept untrimmed, and non-text entries are rendered as shown. A text
  // plural is trimmed and used unless it is blank. In every other case, a number included, the
  // singular member is read in the same way.
  const std::vector<ListCase> cases = {
      {"entries kept as they are, blanks dropped", R"({"unblock_conditions": ["  ", "", " word ", 7]})", {" word ", "7"}},
      {"empty plural hides the singular", R"({"unblock_conditions": [], "unblock_condition": "x"})", {}},
      {"singular text trimmed", R"({"unblock_condition": "  word  "})", {"word"}},
      {"plural text of blanks, no singular", R"({"unblock_conditions": "   "})", {}},
      {"plural text trimmed", R"({"unblock_conditions": " a "})", {"a"}},
      {"plural blanks fall back to the singular list", R"({"unblock_conditions": " ", "unblock_condition": ["b", "c"]})",
       {"b", "c"}},
      {"entries of other kinds", R"({"unblock_conditions": [true, null, 1.5, [1, "a"], {"k": false}]})",
       {"True", "None", "1.5", "[1, 'a']", "{'k': False}"}},
      {"plural a number", R"({"unblock_conditions": 3, "unblock_condition": "z"})", {"z"}},
      {"nothing", R"({})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service._item_list(parse(c.item), "unblock_conditions", "unblock_condition"), c.expected);
  }
  // An item that is not an object is a usage error.
  EXPECT_THROW(service._item_list(Json::array(), "a", "b"), std::invalid_argument);
}

}  // namespace
}  // namespace corvix::app::services::migration::testing
