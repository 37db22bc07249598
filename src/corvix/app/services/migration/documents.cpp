// The texts of the four migration documents.
#include <stdexcept>

#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/item_values.h"
#include "corvix/app/services/migration/present_value.h"
#include "corvix/support/json_text.h"

namespace corvix::app::services::migration {
namespace {

// The member as text; `fallback` only when the member is absent.
std::string text_or(const Json& object, std::string_view key, const std::string& fallback = "") {
  const Json* v = find_member(object, key);
  return v ? shown_text(*v) : fallback;
}

// Returns a reference either to the member or to `fallback`, so the fallback must outlive its use;
// the callers here pass static objects.
const Json& member_or(const Json& object, std::string_view key, const Json& fallback) {
  const Json* v = find_member(object, key);
  return v ? *v : fallback;
}

// No separator comes before the first part, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// A contract's evidence, one entry per line of the cell. Entries of any kind
// are shown in their text form; a single text is shown as it is.
std::string evidence_cell(const Json& contract) {
  // Entries are joined with <br> so that several of them stay inside one Markdown table row.
  const Json* evidence = find_member(contract, "evidence");
  if (!evidence || !is_present_value(*evidence)) return "";
  if (!evidence->is_array()) return shown_text(*evidence);
  std::vector<std::string> entries;
  for (const Json& entry : *evidence) entries.push_back(shown_text(entry));
  return joined(entries, "<br>");
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// A non-array throws std::invalid_argument; every element gives exactly one row after the two
// header lines.
std::string MigrationService::_matrix_table(const Json& items) {
  if (!items.is_array()) throw std::invalid_argument("items must be a JSON array");
  std::string out =
      "| ID | 类型 | 状态 | 动态数据 | 目标路由 | 剩余问题 |\n"
      "| --- | --- | --- | --- | --- | --- |";
  // An empty matrix gets a placeholder row, so the table never consists of the header alone.
  if (items.empty()) return out + "\n| - | - | - | - | - | 覆盖矩阵尚未建立 |";
  for (const Json& raw : items) {
    const Json& item = item_object(raw);
    const Json* target = find_member(item, "target");
    // The route cell stays blank when target is absent or not a present value; otherwise it shows
    // the route member of target's object form.
    const std::string route = target && is_present_value(*target) ? text_or(item_object(*target), "route") : "";
    out += "\n| " + text_or(item, "id") + " | " + text_or(item, "kind") + " | " + text_or(item, "status") + " | " +
           (is_dynamic(item) ? "是" : "否") + " | " + route + " | " +
           joined(_item_list(item, "remaining_issues", "remaining_issue"), "<br>") + " |";
  }
  return out;
}

// A null or non-present audit is read as an empty object, so the plan shows file count "0" and
// categories "{}". Each candidate group is counted by size when it is an array or object and as 0
// otherwise: {"page":[a,b],"api":"x"} gives {"page":2,"api":0}.
std::string MigrationService::_migration_plan(const TaskContext& context) {
  static const Json kNone = Json::object();
  const Json& audit = context.audit && is_present_value(*context.audit) ? *context.audit : kNone;
  Json counts = Json::object();
  const Json* candidates = find_member(audit, "candidates");
  if (candidates && candidates->is_object()) {
    for (auto it = candidates->begin(); it != candidates->end(); ++it) {
      const Json& group = it.value();
      counts[it.key()] = group.is_array() || group.is_object() ? group.size() : 0;
    }
  }
  const Json& migration = context.migration;
  const Json* items = find_member(context.matrix, "items");
  // A missing items member gives the placeholder table, but an items member that is present and
  // not an array makes _matrix_table throw.
  return "# 迁移重构计划\n\n- 迁移 ID：`" + context.migration_id + "`\n- 当前阶段：`" + text_or(migration, "phase") +
         "`\n- 旧项目：`" + text_or(migration, "source_root") + "`\n- 目标项目：`" +
         text_or(migration, "target_root") + "`\n- 审计文件数：`" + text_or(audit, "file_count", "0") +
         "`\n- 候选分类：`" + support::dump_compact(counts) +
         "`\n\n## 实施顺序\n\n"
         "1. 把审计候选证据整理为逐页逐模块覆盖矩阵。\n"
         "2. 完成导航、路由、页面区域、模块顺序和父子层级的 UI 蓝图。\n"
         "3. 在目标模板内完成 UI 骨架并通过 `verify-ui`。\n"
         "4. 使用 `marlo-app-data-builder` 逐模块验证真实数据合同并通过 `verify-data`。\n"
         "5. 补齐业务交互、页面状态、测试和证据，通过 `verify-release`。\n"
         "\n## 覆盖矩阵\n\n" +
         _matrix_table(items ? *items : Json::array()) + "\n";
}

// The page count is 0 unless pages is an array or object; an absent shell, navigation or pages is
// printed as {}, [] and [].
std::string MigrationService::_ui_spec(const TaskContext& context) {
  static const Json kObject = Json::object();
  static const Json kArray = Json::array();
  const Json& blueprint = context.blueprint;
  const Json& pages = member_or(blueprint, "pages", kArray);
  const std::size_t page_count = pages.is_array() || pages.is_object() ? pages.size() : 0;
  return "# UI 结构规格\n\n- 迁移 ID：`" + context.migration_id + "`\n- 页面数量：`" + std::to_string(page_count) +
         "`\n\nUI 验收优先检查导航、路由、模块层级、顺序、栅格和页面状态；字体与颜色细节后置。\n\n## 应用壳层\n\n```"
         "json\n" +
         support::dump_pretty(member_or(blueprint, "shell", kObject)) + "\n```\n\n## 导航\n\n```json\n" +
         support::dump_pretty(member_or(blueprint, "navigation", kArray)) + "\n```\n\n## 页面\n\n```json\n" +
         support::dump_pretty(pages) + "\n```\n";
}

// Only dynamic items get rows. The text has no top-level heading because _export_context writes it
// between the DATA_SPEC markers of a managed block.
std::string MigrationService::_data_spec(const TaskContext& context) {
  std::vector<std::string> rows{"| 模块 | 迁移状态 | 数据产品 | 合同状态 | 实现状态 | 证据 |",
                                "| --- | --- | --- | --- | --- | --- |"};
  const Json* items = find_member(context.matrix, "items");
  bool any = false;
  if (items && items->is_array()) {
    for (const Json& raw : *items) {
      if (!is_dynamic(raw)) continue;
      any = true;
      const Json& contract = object_member(raw, "data_contract");
      rows.push_back("| " + text_or(raw, "id") + " | " + text_or(raw, "status") + " | " +
                     text_or(contract, "product_key") + " | " + text_or(contract, "status") + " | " +
                     text_or(contract, "implementation_status") + " | " + evidence_cell(contract) + " |");
    }
  }
  if (!any) rows.emplace_back("| - | - | - | - | - | 尚未登记动态数据模块 |");
  return "## 迁移覆盖矩阵数据状态\n\n- 迁移 ID：`" + context.migration_id +
         "`\n- 合同 `verified` 只代表上游合同已确认；数据层实现也必须为 `verified` 才能通过数据门禁。\n\n" +
         joined(rows, "\n") + "\n";
}

// Both lists come from the per-context memo, so the gates are not computed again. The release
// list, as _release_problems builds it, already contains the data gate's problems.
std::string MigrationService::_acceptance(const TaskContext& context) {
  const std::vector<std::string> data = _data_problems(context);
  const std::vector<std::string> release = _release_problems(context);
  const Json* phase = find_member(context.migration, "phase");
  // Deliverable only when phase is exactly the string "complete" and the release list is empty.
  const bool deliverable = phase && *phase == "complete" && release.empty();
  std::vector<std::string> open;
  for (const std::string& problem : release) open.push_back("- " + problem);
  if (open.empty()) open.emplace_back("- 无");
  const Json* items = find_member(context.matrix, "items");
  // The generation time comes from _utc_now, so each export rewrites this document even when the
  // task state is unchanged.
  return "# 迁移验收报告\n\n- 迁移 ID：`" + context.migration_id + "`\n- 当前阶段：`" +
         text_or(context.migration, "phase") + "`\n- 数据门禁就绪：`" + flag(data.empty()) +
         "`\n- 发布门禁就绪：`" + flag(release.empty()) + "`\n- 可交付：`" + flag(deliverable) +
         "`\n- 生成时间：`" + _utc_now(clock) + "`\n\n## 逐项状态\n\n" +
         _matrix_table(items ? *items : Json::array()) + "\n\n## 未完成问题\n\n" + joined(open, "\n") +
         "\n\n未实际执行的测试、浏览器验收、真实数据联调或线上验证不得填写为通过。\n";
}

}  // namespace corvix::app::services::migration
