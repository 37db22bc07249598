// status, plan, check and verify: reporting on a task and moving it forward.
#include <algorithm>
#include <map>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/item_values.h"
#include "corvix/app/services/migration/paths.h"
#include "corvix/app/services/migration/present_value.h"
#include "corvix/app/services/migration/task_lock.h"
#include "corvix/support/text.h"

namespace corvix::app::services::migration {
namespace {

using domain::AppProjectError;

// Gate names match after invalid bytes are replaced, surrounding space is trimmed and letters are
// lowered, so " UI " selects ui.
std::string normalized_gate(const std::string& gate) {
  return support::unicode_lower(support::trim(support::decode_utf8_lossy(gate)));
}

// An id as the status lists show it: the stored value, or "<missing-id>"
// when it is not present.
Json listed_id(const Json& item) { return has_present_member(item, "id") ? item["id"] : Json("<missing-id>"); }

// Only the exact string "verified" counts; a missing member, a value of another kind or any other
// text does not.
bool contract_verified(const Json& contract, std::string_view key) {
  const Json* v = find_member(contract, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == "verified";
}

// The error is returned rather than thrown, so the caller throws it; detail carries the gate and
// its full problem list.
AppProjectError gate_error(const std::string& gate, const std::vector<std::string>& problems, const char* hint) {
  Json detail = Json::object();
  detail["gate"] = gate;
  detail["problems"] = problems;
  return AppProjectError("APP-MIGRATION-GATE", "迁移门禁未通过：" + gate, {.fix_hint = hint, .detail = detail});
}

// passed is set to true without checking, because both callers build this record only after every
// gate they ran reported no problems.
Json gate_record(const TaskContext& context, const std::string& gate, const std::string& message) {
  Json record = Json::object();
  record["migration_id"] = context.migration_id;
  record["phase"] = member_or_null(context.migration, "phase");
  record["gate"] = gate;
  record["passed"] = true;
  record["problems"] = Json::array();
  record["message"] = message;
  return record;
}

}  // namespace

Json MigrationService::status(const std::filesystem::path& target, const TaskOptions& options) {
  const TaskContext context = _load_context(target, options.migration_id);
  return _status_of(context);
}

// Works only on the loaded context and writes nothing; status reaches it without taking the task
// lock.
Json MigrationService::_status_of(const TaskContext& context) {
  static const Json kNoItems = Json::array();
  const Json* found = find_member(context.matrix, "items");
  // A missing or non-array items member counts as no items, giving total_items 0.
  const Json& items = found && found->is_array() ? *found : kNoItems;

  // A status that is not text (only a hand-edited Schema v1 matrix holds
  // one) counts with the items that have none.
  std::map<std::string, int> counts;
  int dynamic = 0;
  Json incomplete = Json::array(), pending = Json::array(), blocked = Json::array();
  for (const Json& raw : items) {
    // A non-object item reads as an empty object, so it counts under 未知, is listed as incomplete
    // and appears as "<missing-id>".
    const Json& item = item_object(raw);
    const Json* status = find_member(item, "status");
    ++counts[status && status->is_string() ? status->get<std::string>() : "未知"];
    const bool finished = is_finished(item);
    if (!finished) incomplete.push_back(listed_id(item));
    if (is_dynamic(item)) {
      ++dynamic;
      const Json& contract = object_member(item, "data_contract");
      // A dynamic item stays pending until it is finished and both its contract status and
      // implementation_status are exactly "verified".
      if (!finished || !contract_verified(contract, "status") || !contract_verified(contract, "implementation_status"))
        pending.push_back(listed_id(item));
    }
    // blocked_items lists the raw id, which is null when absent, whereas the other lists use
    // "<missing-id>".
    if (status && (*status == "blocked" || *status == "deferred_attachment"))
      blocked.push_back(member_or_null(item, "id"));
  }
  Json status_counts = Json::object();
  for (const auto& [name, count] : counts) status_counts[name] = count;  // std::map: byte order is code-point order

  // All four problem lists are computed whatever the phase, so _next_required_gate sees them
  // together.
  const auto inventory = _inventory_problems(context);
  const auto ui = _ui_problems(context);
  const auto data = _data_problems(context);
  const auto release = _release_problems(context);
  const Json& version = member_or_null(context.matrix, "schema_version");
  // Delivery needs the complete phase and no current release problems, so a complete task whose
  // release problems came back reports not ready.
  const bool delivery_ready = member_or_null(context.migration, "phase") == "complete" && release.empty();
  const auto next = _next_required_gate(inventory, ui, data, release);

  Json record = Json::object();
  record["migration_id"] = context.migration_id;
  record["schema_version"] = version;
  // Only a numeric schema_version below MIGRATION_SCHEMA_VERSION asks for an upgrade; a missing or
  // textual version does not.
  record["schema_upgrade_required"] = version.is_number() && version < Json(MIGRATION_SCHEMA_VERSION);
  record["phase"] = member_or_null(context.migration, "phase");
  record["source_root"] = member_or_null(context.migration, "source_root");
  record["target_root"] = member_or_null(context.migration, "target_root");
  record["total_items"] = items.size();
  record["status_counts"] = std::move(status_counts);
  record["dynamic_items"] = dynamic;
  record["incomplete_items"] = std::move(incomplete);
  record["pending_dynamic_items"] = std::move(pending);
  record["blocked_items"] = std::move(blocked);
  record["data_ready"] = data.empty();
  record["release_ready"] = release.empty();
  record["delivery_ready"] = delivery_ready;
  record["next_required_gate"] = next ? Json(*next) : Json(nullptr);
  Json problems = Json::object();
  problems["inventory"] = inventory;
  problems["ui"] = ui;
  problems["data"] = data;
  problems["release"] = release;
  record["gate_problems"] = std::move(problems);
  record["state_path"] = context.root.string();
  record["message"] = delivery_ready ? "迁移已完成，可进入交付。" : "迁移尚未完成，当前不可交付。";
  return record;
}

Json MigrationService::plan(const std::filesystem::path& target, const TaskOptions& options) {
  // The lock object lives until the call returns, so loading, the phase change and the export all
  // happen under it.
  const TaskLock lock = _lock_task(target, options.migration_id);
  TaskContext context = _load_context(target, lock.migration_id());
  // The documents' paths are checked before the phase moves: a refused path
  // must leave the task as it was, not report a failure after the change.
  checked_document_paths(context.target);
  // Only an audit task moves to ui_blueprint; in any other phase, plan just regenerates the
  // documents.
  if (member_or_null(context.migration, "phase") == "audit") _set_phase(context, "ui_blueprint");
  Json record = _export_context(context);
  record["message"] = "迁移计划和规格文档已生成。";
  return record;
}

Json MigrationService::check(const std::filesystem::path& target, const GateOptions& options) {
  const std::string gate = normalized_gate(options.gate);
  // An unknown gate is refused before the task is loaded, and the hint lists GATE_NAMES in sorted
  // order.
  if (std::find(GATE_NAMES.begin(), GATE_NAMES.end(), gate) == GATE_NAMES.end()) {
    std::vector<std::string_view> names(GATE_NAMES.begin(), GATE_NAMES.end());
    std::sort(names.begin(), names.end());
    std::string hint = "gate 必须为：";
    for (std::size_t i = 0; i < names.size(); ++i) hint += std::string(i ? ", " : "") + std::string(names[i]);
    // The raw gate text is decoded lossily before it enters the message, so invalid bytes become
    // replacement characters.
    throw AppProjectError("APP-MIGRATION-STATE", "不支持的迁移门禁：" + support::decode_utf8_lossy(options.gate), {.fix_hint = hint + "。"});
  }
  // check takes no lock and changes nothing; it only reports whether the gate passes.
  const TaskContext context = _load_context(target, options.migration_id);
  const std::vector<std::string> problems = _gate_problems(context, gate);
  if (!problems.empty()) throw gate_error(gate, problems, "按 detail.problems 修正覆盖矩阵、UI 蓝图或验收证据后重试。");
  return gate_record(context, gate, "迁移门禁已通过：" + gate);
}

Json MigrationService::verify(const std::filesystem::path& target, const GateOptions& options) {
  const TaskLock lock = _lock_task(target, options.migration_id);
  TaskContext context = _load_context(target, lock.migration_id());
  const std::string gate = normalized_gate(options.gate);
  struct Step {
    const char* gate;
    std::vector<const char*> before;
    const char* phase;
  };
  // Each step lists every gate that must pass, with its own gate last, and the phase it moves to.
  // For example, verifying data checks inventory, ui and data, then sets behavior_verification.
  static const std::vector<Step> kSteps{{"ui", {"inventory", "ui"}, "data_integration"},
                                        {"data", {"inventory", "ui", "data"}, "behavior_verification"},
                                        {"release", {"inventory", "ui", "data", "release"}, "complete"}};
  auto step = std::find_if(kSteps.begin(), kSteps.end(), [&](const Step& s) { return gate == s.gate; });
  if (step == kSteps.end())
    throw AppProjectError("APP-MIGRATION-STATE", "verify 不支持门禁：" + support::decode_utf8_lossy(options.gate),
                          {.fix_hint = "使用 ui、data 或 release。"});
  // Gates are run in order and the first failing one is thrown, so problems of later gates are not
  // reported in that call.
  for (const char* name : step->before) {
    const std::vector<std::string> problems = _gate_problems(context, name);
    if (!problems.empty()) throw gate_error(name, problems, "按 detail.problems 修正后重试。");
  }
  // The document paths are checked before _set_phase, so a refused path leaves the phase as it
  // was.
  checked_document_paths(context.target);
  _set_phase(context, step->phase);
  // The documents come from this very context: its gate lists are already
  // computed, so a large project's contract document is validated once.
  _export_context(context);
  return gate_record(context, gate,
                     std::string("迁移门禁已通过，阶段已推进到 ") + step->phase + "。");
}

}  // namespace corvix::app::services::migration
