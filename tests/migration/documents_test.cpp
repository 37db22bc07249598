// The four migration documents, the coverage table and the managed block of
// data-spec.md.
#include <sys/stat.h>

#include <system_error>

#include "migration_fixture.h"

namespace corvix::app::services::migration::testing {
namespace {

using corvix::testing::names_in;

std::string expected_document(const std::string& name) {
  return read_file(fs::path(CORVIX_MIGRATION_EXPECTED) / "documents" / name);
}

// The generation time of the acceptance report, masked.
std::string masked(std::string text) {
  // Each text between the label and the next backtick becomes "<time>", so "生成时间：`08:15`" turns
  // into "生成时间：`<time>`". The search then resumes at start + 7, which is the six characters of
  // "<time>" plus the closing backtick. A label with no closing backtick ends the loop and leaves
  // the rest unchanged.
  static const std::string label = "生成时间：`";
  for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at)) {
    const std::size_t start = at + label.size();
    const std::size_t end = text.find('`', start);
    if (end == std::string::npos) break;
    text.replace(start, end - start, "<time>");
    at = start + 7;
  }
  return text;
}

// Three items, each testing a different rendering: a finished navigation item, a partly done
// dynamic page with a data contract and a "|" inside an issue text, and a blocked item with an
// empty target and a number among its issues.
constexpr const char* kMatrixItems = R"([
  {"id": "nav-main", "kind": "navigation", "status": "已完成", "dynamic": false,
   "target": {"route": "/", "files": ["frontend/src/App.tsx"]},
   "acceptance": {"checks": ["菜单顺序一致"], "evidence": ["shots/nav.png"]},
   "remaining_issues": [], "unblock_conditions": []},
  {"id": "page-orders", "kind": "page", "status": "部分完成", "dynamic": true,
   "target": {"route": "/orders", "files": []},
   "acceptance": {"checks": [], "evidence": []},
   "remaining_issues": ["分页未还原", "导出 | 按钮缺失"], "unblock_conditions": [],
   "data_contract": {"product_key": "orders", "status": "verified", "implementation_status": "in_progress",
                     "evidence": ["runs/orders-1.json", "runs/orders-2.json"]}},
  {"id": "mod-chart", "kind": "chart", "status": "blocked", "dynamic": false,
   "target": {}, "acceptance": {"checks": ["c"], "evidence": ["e"]},
   "remaining_issues": ["等待权限", 7], "unblock_conditions": ["开通权限"]}
])";

// Writes three source files, fills the matrix and the blueprint, and only then audits, so that the
// exported documents can report audit counts for a known tree.
class Documents : public TaskWorld {
 protected:
  void SetUp() override {
    TaskWorld::SetUp();
    write_file(source_ / "src/pages/orders.vue", "<template/>\n");
    write_file(source_ / "src/router/index.js", "export default []\n");
    write_file(source_ / "src/api/orders.ts", "export {}\n");
    edit("coverage-matrix.json", [](Json& m) { m["items"] = parse(kMatrixItems); });
    edit("ui-blueprint.json", [](Json& b) {
      b["shell"] = parse(R"({"layout": "sidebar", "header": {"title": "运营看板"}})");
      b["navigation"] = parse(R"([{"label": "订单", "route": "/orders"}])");
      b["pages"] = parse(R"([{"route": "/orders", "modules": ["filters", "table"]}])");
    });
    // The audit must come after the state edits and source files, because the documents read its
    // snapshot.
    service_.audit(target_);
  }
  fs::path doc(const std::string& name) const { return target_ / "docs/marlo-app" / name; }
};

// The record is compared through a parse-and-dump round trip, so it must match in keys, order and
// paths exactly.
TEST_F(Documents, FourDocumentsByteForByte) {
  const Json record = service_.export_(target_);
  EXPECT_EQ(record.dump(), Json::parse(R"({"migration_id": "task-1", "phase": "audit", "documents": {
      "migration_plan": ")" + doc("migration-plan.md").string() + R"(", "ui_spec": ")" + doc("ui-spec.md").string() +
                                       R"(", "data_spec": ")" + doc("data-spec.md").string() +
                                       R"(", "acceptance": ")" + doc("migration-acceptance.md").string() +
                                       R"("}, "message": "迁移文档已从当前状态重新生成。"})")
                               .dump());
  // Only the plan contains the source and target roots, which differ in every temporary world.
  // Every "<source>" and "<target>" in the expected text is swapped for the real path.
  auto with_roots = [&](std::string text) {
    for (auto [from, to] : {std::pair{std::string("<source>"), source_.string()}, {"<target>", target_.string()}}) {
      for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    return text;
  };
  EXPECT_EQ(read_file(doc("migration-plan.md")), with_roots(expected_document("migration-plan.md")));
  // The expected files are named ui-document.md and data-document.md, while the outputs are named
  // ui-spec.md and data-spec.md.
  EXPECT_EQ(read_file(doc("ui-spec.md")), expected_document("ui-document.md"));
  EXPECT_EQ(read_file(doc("data-spec.md")), expected_document("data-document.md"));
  // The acceptance report carries the clock's generation time, so it is masked before comparison.
  EXPECT_EQ(masked(read_file(doc("migration-acceptance.md"))), expected_document("migration-acceptance.md"));

  // The state is read, never written: the task document keeps its stamp.
  const std::string task = read_file(state("migration.json"));
  // A second export must leave migration.json as it was, and must rewrite data-spec.md to
  // identical bytes over its own managed block.
  service_.export_(target_);
  EXPECT_EQ(read_file(state("migration.json")), task);
  EXPECT_EQ(read_file(doc("data-spec.md")), expected_document("data-document.md"));
}

// With no matrix items and no audit snapshot, the renderers are called directly on a freshly
// loaded context. Each renderer must fall back to zero counts and placeholder rows. With nothing
// dynamic, the data gate reads ready while release and delivery do not.
TEST_F(Documents, EmptyTaskShowsPlaceholderRows) {
  edit("coverage-matrix.json", [](Json& m) { m["items"] = Json::array(); });
  fs::remove(state("audit-snapshot.json"));
  const TaskContext context = service_._load_context(target_, std::nullopt);
  const std::string plan = service_._migration_plan(context);
  EXPECT_NE(plan.find("- 审计文件数：`0`\n- 候选分类：`{}`\n"), std::string::npos) << plan;
  EXPECT_NE(plan.find("| --- | --- | --- | --- | --- | --- |\n| - | - | - | - | - | 覆盖矩阵尚未建立 |\n"), std::string::npos);
  EXPECT_NE(service_._data_spec(context).find("| - | - | - | - | - | 尚未登记动态数据模块 |\n"), std::string::npos);
  const std::string report = service_._acceptance(context);
  EXPECT_NE(report.find("- 数据门禁就绪：`true`\n- 发布门禁就绪：`false`\n- 可交付：`false`"), std::string::npos);
}

TEST_F(Documents, OddValuesAreShownInTheirTextForm) {
  // Schema v1 lets anything through: a text "true" is not dynamic, a number
  // id is shown in decimal, a text evidence is shown whole.
  const Json items = parse(R"([{"id": 12, "kind": "page", "status": "待实施", "dynamic": "true"},
      "not an object",
      {"id": "d", "dynamic": true, "data_contract": {"product_key": ["a", 1], "evidence": "one text"}}])");
  // A non-object item still yields a row: empty cells and "否". The text "true" is not taken as
  // dynamic either.
  EXPECT_EQ(service_._matrix_table(items),
            "| ID | 类型 | 状态 | 动态数据 | 目标路由 | 剩余问题 |\n"
            "| --- | --- | --- | --- | --- | --- |\n"
            "| 12 | page | 待实施 | 否 |  |  |\n"
            "|  |  |  | 否 |  |  |\n"
            "| d |  |  | 是 |  |  |");
  TaskContext context = service_._load_context(target_, std::nullopt);
  context.matrix["items"] = items;
  // A list product_key is shown in bracketed form, for example ['a', 1], and a text evidence is
  // shown as one value.
  EXPECT_NE(service_._data_spec(context).find("| d |  | ['a', 1] |  |  | one text |\n"), std::string::npos)
      << service_._data_spec(context);
  // The table needs an array of items; an object is rejected with invalid_argument.
  EXPECT_THROW(service_._matrix_table(Json::object()), std::invalid_argument);
}

// Without the current-task pointer the export fails with NOT-FOUND and must not even create the
// docs directory.
TEST_F(Documents, ExportWithoutTaskWritesNothing) {
  fs::remove(target_ / ".corvix/migration/current.json");
  const auto error = app_error_of([&] { service_.export_(target_); });
  EXPECT_EQ(error.code(), "APP-MIGRATION-NOT-FOUND");
  EXPECT_FALSE(fs::exists(target_ / "docs"));
}

// --- The managed block of data-spec.md.

constexpr const char* kStart = "<!-- corvix:migration-data:start -->";
constexpr const char* kEnd = "<!-- corvix:migration-data:end -->";

// Markers and content each sit on their own line, and the block always ends with a newline.
std::string block(const std::string& content) { return std::string(kStart) + "\n" + content + "\n" + kEnd + "\n"; }

// One scenario for the managed-block writer, with the expected bytes after one, two and three
// writes.
struct ManagedCase {
  const char* name;
  std::optional<std::string> before;  // absent: no file
  std::string after;                  // the file after one write of "NEW"
  std::string after_second;           // after a second write of "NEW2"
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ManagedCase& c, std::ostream* os) { *os << c.name; }

// Each case gets its own temporary directory and a service on the ticking clock.
class ManagedBlock : public ::testing::TestWithParam<ManagedCase> {
 protected:
  TempDir dir_;
  TestService service_{{.clock = ticking_clock()}};
};

// The first content, "NEW \n\n", is expected inside the block as "NEW", so trailing blanks and
// newlines of the content are dropped. The third write checks that rewriting identical content is
// stable.
TEST_P(ManagedBlock, Rewrite) {
  const ManagedCase& c = GetParam();
  const fs::path path = dir_ / "docs/data-spec.md";
  if (c.before) write_file(path, *c.before);
  service_._write_managed_text(path, "NEW \n\n", kStart, kEnd);
  EXPECT_EQ(read_file(path), c.after);
  service_._write_managed_text(path, "NEW2", kStart, kEnd);
  EXPECT_EQ(read_file(path), c.after_second);
  // A third write over the same content changes nothing.
  service_._write_managed_text(path, "NEW2", kStart, kEnd);
  EXPECT_EQ(read_file(path), c.after_second);
}

// Held as strings so that "+" can join them with literals in the cases below.
const std::string S = kStart, E = kEnd;

// The expected bytes show the rules. A missing or blank-only file gets a heading. Trailing spaces
// are cut and blank runs around the block shrink to one line before it and none after it. CRLF and
// lone CR become LF. Without a proper start-then-end pair, the block is appended after one blank
// line. Only the first pair is replaced.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManagedBlock,
    ::testing::Values(
        ManagedCase{"NoFile", std::nullopt, "# 真实数据规格\n\n" + block("NEW"), "# 真实数据规格\n\n" + block("NEW2")},
        ManagedCase{"WhiteSpaceOnly", " \n\t\n\u3000", "# 真实数据规格\n\n" + block("NEW"),
                    "# 真实数据规格\n\n" + block("NEW2")},
        ManagedCase{"TextBeforeAndAfter", "# 规格\n\n人写的前文  \n\n\n" + S + "\nold\n" + E + "\n\n\n后文\n  缩进\n",
                    "# 规格\n\n人写的前文\n\n" + block("NEW") + "后文\n  缩进\n",
                    "# 规格\n\n人写的前文\n\n" + block("NEW2") + "后文\n  缩进\n"},
        ManagedCase{"CarriageReturns", "前文\r\n\r\n" + S + "\r\nold\r\n" + E + "\r\n后文\r一\r\n",
                    "前文\n\n" + block("NEW") + "后文\n一\n", "前文\n\n" + block("NEW2") + "后文\n一\n"},
        ManagedCase{"NoMarker", "只有人写的内容\n\n", "只有人写的内容\n\n" + block("NEW"),
                    "只有人写的内容\n\n" + block("NEW2")},
        ManagedCase{"StartsWithMarker", S + "\nold\n" + E + "\ntail", "\n\n" + block("NEW") + "tail",
                    "\n\n" + block("NEW2") + "tail"},
        ManagedCase{"ReversedMarkers", "a\n" + E + "\nb\n" + S + "\nc\n",
                    "a\n" + E + "\nb\n" + S + "\nc\n\n" + block("NEW"),
                    "a\n" + E + "\nb\n" + S + "\nc\n\n" + block("NEW2")},
        // The text after an orphan start marker is people's text: later
        // writes replace only the block the first write appended.
        ManagedCase{"OrphanStartMarkerKeepsTheTextAfterIt", "a\n" + S + "\n人写的说明\n",
                    "a\n" + S + "\n人写的说明\n\n" + block("NEW"), "a\n" + S + "\n人写的说明\n\n" + block("NEW2")},
        ManagedCase{"OnlyAnEndMarker", "a\n" + E + "\n", "a\n" + E + "\n\n" + block("NEW"),
                    "a\n" + E + "\n\n" + block("NEW2")},
        ManagedCase{"LaterPairIsOrdinaryText", S + "\n1\n" + E + "\nmid\n" + S + "\n2\n" + E + "\n",
                    "\n\n" + block("NEW") + "mid\n" + S + "\n2\n" + E + "\n",
                    "\n\n" + block("NEW2") + "mid\n" + S + "\n2\n" + E + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Content that is not UTF-8 raises system_error, and the file keeps its original bytes.
TEST(ManagedBlockFile, NotUtf8IsRefusedAndKept) {
  TempDir dir;
  TestService service;
  const fs::path path = dir / "data-spec.md";
  write_file(path, "caf\xE9\n");
  EXPECT_THROW(service._write_managed_text(path, "x", kStart, kEnd), std::system_error);
  EXPECT_EQ(read_file(path), "caf\xE9\n");
}

// --- Links that lead out of the project.

class DocumentLinks : public TaskWorld {
 protected:
  // A directory beside the target, so a link into it leaves the project.
  fs::path outside_ = base_ / "outside";
  void SetUp() override {
    TaskWorld::SetUp();
    fs::create_directories(outside_);
  }
  // The export must fail with a PATH error whose message says a link leads outside the target
  // project.
  void expect_refused() {
    const auto error = app_error_of([&] { service_.export_(target_); });
    EXPECT_EQ(error.code(), "APP-MIGRATION-PATH");
    EXPECT_NE(error.message().find("路径经符号链接指向目标项目之外："), std::string::npos) << error.message();
  }
  fs::path doc(const std::string& name) const { return target_ / "docs/marlo-app" / name; }
};

// After each refusal, the outside directory must still be empty: nothing was written through the
// link.
TEST_F(DocumentLinks, DocsDirectoryLinkedOutside) {
  fs::create_directory_symlink(outside_, target_ / "docs");
  expect_refused();
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(DocumentLinks, DocumentsDirectoryLinkedOutside) {
  fs::create_directories(target_ / "docs");
  fs::create_directory_symlink(outside_, target_ / "docs/marlo-app");
  expect_refused();
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(DocumentLinks, DataSpecLinkedToAnOutsideFile) {
  write_file(outside_ / "secret.txt", "outside content\n");
  fs::create_directories(target_ / "docs/marlo-app");
  fs::create_symlink(outside_ / "secret.txt", target_ / "docs/marlo-app/data-spec.md");
  expect_refused();
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "outside content\n");
  // The refusal of data-spec.md also prevents migration-plan.md, so every path is checked before
  // any document is written.
  EXPECT_FALSE(fs::exists(target_ / "docs/marlo-app/migration-plan.md"));
}

// A link that resolves inside the project is followed, and the documents land at its destination.
TEST_F(DocumentLinks, LinksInsideTheProjectAreFine) {
  fs::create_directories(target_ / "documentation");
  fs::create_directory_symlink(target_ / "documentation", target_ / "docs");
  service_.export_(target_);
  EXPECT_TRUE(fs::exists(target_ / "documentation/marlo-app/data-spec.md"));
}

// A document that is a link inside the project, to a private file: the
// export would copy the binding, or a token in .git/config, into a tracked
// document that `app push` publishes. Refused, nothing written.
TEST_F(DocumentLinks, ADocumentLinkedToAPrivateFileInsideIsRefused) {
  write_file(target_ / ".corvix/app.json", "{\"app_id\": \"a-1\", \"token\": \"s3cret\"}\n");
  write_file(target_ / ".git/config", "[http]\n\textraHeader = Authorization: Bearer s3cret\n");
  struct Case {
    const char* document;
    const char* link;
  };
  // Each case starts from a fresh docs directory holding only one relative link that stays inside
  // the project.
  for (const Case& c : {Case{"data-spec.md", "../../.corvix/app.json"}, Case{"data-spec.md", "../../.git/config"},
                        Case{"migration-plan.md", "../../.git/config"},
                        Case{"migration-acceptance.md", "../../.corvix/app.json"}}) {
    SCOPED_TRACE(std::string(c.document) + " -> " + c.link);
    fs::remove_all(target_ / "docs");
    fs::create_directories(target_ / "docs/marlo-app");
    fs::create_symlink(c.link, doc(c.document));
    const auto error = app_error_of([&] { service_.export_(target_); });
    EXPECT_EQ(error.code(), "APP-MIGRATION-PATH");
    EXPECT_EQ(error.message(), "迁移文档不能是符号链接：docs/marlo-app/" + std::string(c.document));
    // Only the link remains: no other document was written beside it.
    EXPECT_EQ(names_in(target_ / "docs/marlo-app"), std::vector<std::string>{c.document});
    // The link itself must not have been replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(doc(c.document)));
  }
  EXPECT_EQ(read_file(target_ / ".corvix/app.json"), "{\"app_id\": \"a-1\", \"token\": \"s3cret\"}\n");
}

// A FIFO in place of data-spec.md is refused before anything is written,
// without waiting for a writer.
TEST_F(DocumentLinks, AFifoInPlaceOfDataSpecIsRefusedUnread) {
  // A FIFO named like the data spec; opening it for writing could block until a reader appears.
  fs::create_directories(target_ / "docs/marlo-app");
  ASSERT_EQ(::mkfifo(doc("data-spec.md").c_str(), 0600), 0);
  bool refused = false;
  const auto took = time_beside_fifo(doc("data-spec.md"), [&] {
    try {
      service_.export_(target_);
    } catch (const std::system_error& error) {
      // Only a system_error carrying invalid_argument counts as the expected refusal.
      refused = error.code() == std::errc::invalid_argument;
    }
  });
  // The export must return within a second, so the FIFO was never waited on.
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_TRUE(refused);
  EXPECT_EQ(names_in(target_ / "docs/marlo-app"), std::vector<std::string>{"data-spec.md"});
}

// The status command also refuses a state directory that leads outside the project.
TEST_F(DocumentLinks, StateDirectoryLinkedOutside) {
  fs::rename(target_ / ".corvix", outside_ / ".corvix");
  fs::create_directory_symlink(outside_ / ".corvix", target_ / ".corvix");
  const auto error = app_error_of([&] { service_.status(target_); });
  EXPECT_EQ(error.code(), "APP-MIGRATION-PATH");
}

}  // namespace
}  // namespace corvix::app::services::migration::testing
