// Validation of a loaded task, and the list members of coverage items.
#include <algorithm>
#include <stdexcept>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/migration.h"
#include "corvix/support/json_value_text.h"
#include "corvix/support/text.h"

namespace corvix::app::services::migration {
namespace {

using domain::AppProjectError;

// A missing member reads as this null, so every check below treats an absent key and a key holding
// null alike.
const Json kAbsent = nullptr;

// Each caller has already ensured that `object` is a JSON object, through require_object or an
// is_object test.
const Json& member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? kAbsent : *it;
}

template <std::size_t N>
bool is_one_of(const Json& value, const std::array<std::string_view, N>& set) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(set.begin(), set.end(), text) != set.end();
}

// A supported version is the number 1 or 2 (a whole float such as 2.0
// included); booleans are not numbers here.
bool is_supported_version(const Json& value) {
  if (!value.is_number()) return false;
  return std::any_of(SUPPORTED_MIGRATION_SCHEMA_VERSIONS.begin(), SUPPORTED_MIGRATION_SCHEMA_VERSIONS.end(),
                     [&](int v) { return value == Json(v); });
}

bool is_non_blank_text(const Json& value) {
  // A text of blanks only fails here, though the present-value rule counts it as present.
  return value.is_string() && !support::trim(value.get_ref<const std::string&>()).empty();
}

void require_object(const Json& value, const char* name) {
  if (!value.is_object()) throw std::invalid_argument(std::string(name) + " must be a JSON object");
}

}  // namespace

// Each check throws at the first failure, in this order: object shape, one shared supported
// version, migration_id, phase, the two lists, then the per-item check for the current version
// only.
void MigrationService::_validate_state(const std::string& migration_id, const Json& migration, const Json& matrix,
                                       const Json& blueprint) {
  require_object(migration, "migration");
  require_object(matrix, "matrix");
  require_object(blueprint, "blueprint");

  const Json& version = member(migration, "schema_version");
  // A missing version reads as null, so it never equals a supported number and the load fails.
  if (!is_supported_version(version) || member(matrix, "schema_version") != version ||
      member(blueprint, "schema_version") != version)
    throw AppProjectError("APP-MIGRATION-STATE", "迁移状态 schema_version 不受支持。");

  const Json id(migration_id);
  // All three documents must name the id being loaded, not merely agree with each other.
  for (const Json* document : {&migration, &matrix, &blueprint}) {
    if (member(*document, "migration_id") != id)
      throw AppProjectError("APP-MIGRATION-STATE", "迁移状态文件的 migration_id 不一致。");
  }

  if (!is_one_of(member(migration, "phase"), PHASES))
    throw AppProjectError("APP-MIGRATION-STATE", "迁移阶段值无效。");

  if (!member(matrix, "items").is_array() || !member(blueprint, "pages").is_array())
    throw AppProjectError("APP-MIGRATION-STATE", "迁移矩阵或 UI 蓝图格式错误。");

  // A matrix at an older supported version passes without any per-item check.
  if (member(matrix, "schema_version") == Json(MIGRATION_SCHEMA_VERSION)) {
    std::vector<std::string> problems = _matrix_schema_problems(matrix["items"]);
    if (!problems.empty()) {
      Json detail = Json::object();
      detail["problems"] = problems;
      throw AppProjectError("APP-MIGRATION-STATE", "迁移覆盖矩阵不符合 Schema v2。",
                            {.fix_hint = "按 detail.problems 修正字段名、类型和动态数据合同。", .detail = detail});
    }
  }
}

// Gathers every problem rather than stopping at the first. A non-object item adds one line and is
// skipped; an object item can add several lines, each prefixed with its index, such as items[3].
std::vector<std::string> MigrationService::_matrix_schema_problems(const Json& items) {
  if (!items.is_array()) throw std::invalid_argument("items must be a JSON array");
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    const std::string at = "items[" + std::to_string(i) + "]";
    if (!item.is_object()) {
      problems.push_back(at + " 必须是对象。");
      continue;
    }
    if (!is_non_blank_text(member(item, "id"))) problems.push_back(at + ".id 必须是非空字符串。");
    if (!is_non_blank_text(member(item, "kind"))) problems.push_back(at + ".kind 必须是非空字符串。");
    if (!is_one_of(member(item, "status"), MIGRATION_STATUSES)) problems.push_back(at + ".status 使用了无效迁移状态。");
    const Json& dynamic = member(item, "dynamic");
    // A non-boolean flag is reported once here, and the data_contract check below is then skipped
    // for that item.
    if (!dynamic.is_boolean()) problems.push_back(at + ".dynamic 必须是布尔值。");
    if (!member(item, "target").is_object()) problems.push_back(at + ".target 必须是对象。");
    if (!member(item, "acceptance").is_object()) problems.push_back(at + ".acceptance 必须是对象。");
    for (std::string_view name : MATRIX_LIST_FIELDS) {
      if (!member(item, name).is_array()) problems.push_back(at + "." + std::string(name) + " 必须是数组。");
    }
    if (dynamic.is_boolean() && dynamic.get<bool>() && !member(item, "data_contract").is_object())
      problems.push_back(at + ".data_contract 必须是对象。");
  }
  return problems;
}

// Accepts a list written either as an array or as a single text. The plural name is tried first,
// and the singular only when the plural is neither an array nor a non-blank text.
std::vector<std::string> MigrationService::_item_list(const Json& item, const std::string& plural,
                                                      const std::string& singular) {
  require_object(item, "item");
  auto read = [&](const std::string& name, std::vector<std::string>& out) {
    const Json& value = member(item, name);
    if (value.is_array()) {
      for (const Json& entry : value) {
        // Non-text entries are turned into text. Blank results are dropped, but kept entries are
        // not trimmed, unlike the single-text form.
        std::string text = entry.is_string() ? entry.get<std::string>() : support::json_value_text(entry);
        if (!support::trim(text).empty()) out.push_back(std::move(text));
      }
      // Any array ends the search, even one that yields nothing, so an empty plural list hides the
      // singular.
      return true;
    }
    if (value.is_string()) {
      std::string trimmed = support::trim(value.get_ref<const std::string&>());
      if (!trimmed.empty()) {
        out.push_back(std::move(trimmed));
        return true;
      }
    }
    return false;
  };
  std::vector<std::string> out;
  // Example: with no plural and singular " a ", the result is ["a"]; with plural [] and singular
  // "a", the result is [].
  if (!read(plural, out)) read(singular, out);
  return out;
}

}  // namespace corvix::app::services::migration
