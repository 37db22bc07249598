// The inventory, UI and release gates, the gate dispatcher and the choice of
// the next gate. The data gate is in data_gate.cpp.
#include <algorithm>
#include <map>

#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/gate_memo.h"
#include "corvix/app/services/migration/item_values.h"
#include "corvix/app/services/migration/present_value.h"

namespace corvix::app::services::migration {
namespace {

// Only a string can match; a null pointer or any other JSON kind is not a member.
template <std::size_t N>
bool is_member(const Json* value, const std::array<std::string_view, N>& set) {
  if (!value || !value->is_string()) return false;
  return std::find(set.begin(), set.end(), value->get_ref<const std::string&>()) != set.end();
}

// Falls back to a static empty array when the matrix has no array items, so callers can iterate
// without checking; the returned reference lives as long as the context or the program.
const Json& items_of(const TaskContext& context) {
  static const Json kNone = Json::array();
  const Json* items = find_member(context.matrix, "items");
  return items && items->is_array() ? *items : kNone;
}

}  // namespace

// Any gate name other than the first three, unknown strings included, selects the release gate.
std::vector<std::string> MigrationService::_gate_problems(const TaskContext& context, const std::string& gate) {
  if (gate == "inventory") return _inventory_problems(context);
  if (gate == "ui") return _ui_problems(context);
  if (gate == "data") return _data_problems(context);
  return _release_problems(context);
}

// Returns the first gate with problems in the fixed order inventory, ui, data, release: an empty
// inventory and ui list with two data problems give "data". When every list is empty the result is
// nullopt.
std::optional<std::string> MigrationService::_next_required_gate(const std::vector<std::string>& inventory_problems,
                                                                  const std::vector<std::string>& ui_problems,
                                                                  const std::vector<std::string>& data_problems,
                                                                  const std::vector<std::string>& release_problems) {
  if (!inventory_problems.empty()) return "inventory";
  if (!ui_problems.empty()) return "ui";
  if (!data_problems.empty()) return "data";
  if (!release_problems.empty()) return "release";
  return std::nullopt;
}

std::vector<std::string> MigrationService::_inventory_problems(const TaskContext& context) {
  return memoized(context, "inventory", [&] {
    std::vector<std::string> problems;
    static const Json kNoAudit = Json::object();
    const Json& audit = context.audit ? *context.audit : kNoAudit;
    // A null audit and an audit without a present file_count are both reported as an empty
    // snapshot.
    if (!has_present_member(audit, "file_count")) problems.push_back("旧项目审计快照为空，请重新执行 migrate audit。");

    const Json& items = items_of(context);
    if (items.empty()) problems.push_back("覆盖矩阵为空，请把审计候选证据整理为导航、页面、模块和状态项。");

    // Ids of any JSON kind are counted as JSON values: 1 and 1.0 are one id,
    // "1" and 1 two, and an array id is a key like any other.
    bool missing = false;
    // Each repeated id is named in the form of its first occurrence.
    std::map<Json, std::pair<int, const Json*>, JsonValueLess> counts;
    std::vector<const Json*> order;
    for (const Json& item : items) {
      // However many items lack an id, a single problem is reported.
      if (!has_present_member(item, "id")) {
        missing = true;
        continue;
      }
      const Json& id = item["id"];
      // try_emplace keeps the pointer to the first occurrence, and the count reaches 2 only once
      // per id, so an id seen three times is named once: ids [a, b, a, a] give order [a].
      auto& [count, first] = counts.try_emplace(id, 0, &id).first->second;
      if (++count == 2) order.push_back(first);
    }
    if (missing) problems.push_back("覆盖矩阵存在缺少稳定 ID 的项目。");
    if (!order.empty()) {
      std::vector<std::string> names;
      for (const Json* id : order) names.push_back(shown_text(*id));
      std::sort(names.begin(), names.end());  // UTF-8 byte order is code-point order
      std::string joined;
      for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
      problems.push_back("覆盖矩阵存在重复 ID：" + joined + "。");
    }
    return problems;
  });
}

std::vector<std::string> MigrationService::_ui_problems(const TaskContext& context) {
  return memoized(context, "ui", [&] {
    std::vector<std::string> problems;
    std::vector<const Json*> ui_items;
    // Items whose kind is absent or not in UI_ITEM_KINDS are ignored by this gate.
    for (const Json& item : items_of(context)) {
      if (is_member(find_member(item, "kind"), UI_ITEM_KINDS)) ui_items.push_back(&item);
    }
    if (ui_items.empty()) problems.push_back("覆盖矩阵中没有 UI 项。");
    if (!has_present_member(context.blueprint, "pages")) problems.push_back("UI 蓝图中没有页面。");

    for (const Json* item : ui_items) {
      const std::string label = item_label(*item);
      const Json* status = find_member(*item, "status");
      // An invalid status is reported in place of the unfinished problem, never together with it.
      if (!is_member(status, MIGRATION_STATUSES))
        problems.push_back(label + " 使用了无效迁移状态。");
      else if (!is_finished(*item))
        problems.push_back(label + " 尚未完成 UI 结构还原。");
      const Json& target = object_member(*item, "target");
      // Either a route or files in target satisfies this check.
      if (!has_present_member(target, "route") && !has_present_member(target, "files"))
        problems.push_back(label + " 缺少目标路由或目标文件。");
      if (!has_present_member(object_member(*item, "acceptance"), "evidence"))
        problems.push_back(label + " 缺少布局验收证据。");
    }
    return problems;
  });
}

std::vector<std::string> MigrationService::_release_problems(const TaskContext& context) {
  return memoized(context, "release", [&] {
    // The release list starts with the UI problems and then the data problems, both taken from the
    // memo, followed by checks on every item whatever its kind; the result goes through
    // drop_repeats.
    std::vector<std::string> problems = _ui_problems(context);
    const std::vector<std::string> data = _data_problems(context);
    problems.insert(problems.end(), data.begin(), data.end());
    for (const Json& item : items_of(context)) {
      const std::string label = item_label(item);
      const Json& acceptance = object_member(item, "acceptance");
      if (!is_finished(item)) problems.push_back(label + " 尚未达到发布完成状态。");
      if (!has_present_member(acceptance, "checks")) problems.push_back(label + " 缺少验收检查。");
      if (!has_present_member(acceptance, "evidence")) problems.push_back(label + " 缺少验收证据。");
    }
    drop_repeats(problems);
    return problems;
  });
}

}  // namespace corvix::app::services::migration
