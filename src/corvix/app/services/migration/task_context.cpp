// Which task an operation works on, and loading it.
#include <chrono>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/paths.h"
#include "corvix/app/services/migration/present_value.h"
#include "corvix/app/services/migration/task_lock.h"
#include "corvix/support/json_value_text.h"
#include "corvix/support/regex.h"
#include "corvix/support/text.h"

namespace corvix::app::services::migration {
namespace {

namespace fs = std::filesystem;
using domain::AppProjectError;

bool matches_id_rule(const std::string& id) {
  static const support::Regex pattern(MIGRATION_ID_RE);
  // Bytes that are not UTF-8 can never be an id; the matcher itself refuses them.
  if (!support::is_valid_utf8(id) || !pattern.full_match(id)) return false;
  // The task directory of this id would stand where the pointer file lives:
  // every later command without an id, and every creation, would fail. Any
  // letter case, for file systems that do not tell them apart.
  return support::ascii_lower(id) != CURRENT_POINTER_NAME;
}

// The target as every operation on a task takes it: resolved, and an
// existing directory.
fs::path existing_target(const fs::path& target) {
  fs::path resolved = resolve_user_path(target);
  if (!is_existing_directory(resolved)) throw AppProjectError("APP-MIGRATION-PATH", "目标项目目录不存在。");
  return resolved;
}

}  // namespace

std::string MigrationService::_migration_id(const std::optional<std::string>& value) {
  const std::string id = value && !value->empty()
                             ? *value
                             : _default_migration_id(clock ? clock() : std::chrono::system_clock::now());
  if (!matches_id_rule(id))
    throw AppProjectError("APP-MIGRATION-STATE", "migration_id 格式错误。",
                          {.fix_hint = "使用 3-64 位字母、数字、点、下划线或连字符。"});
  return id;
}

std::string MigrationService::_resolve_migration_id(const fs::path& target,
                                                    const std::optional<std::string>& migration_id) {
  if (migration_id && !migration_id->empty()) return _migration_id(migration_id);

  const fs::path current = target / ".corvix" / "migration" / CURRENT_POINTER_NAME;
  if (!path_exists(current))
    throw AppProjectError("APP-MIGRATION-NOT-FOUND", "目标项目没有当前迁移任务。",
                          {.fix_hint = "先执行 corvix app migrate init。"});
  const Json pointer = _read_json(current);
  std::string recorded;
  if (has_present_member(pointer, "migration_id")) recorded = support::json_value_text(pointer["migration_id"]);
  // An id that is not present gives a fresh default id, which names no
  // stored task, so the load then reports the missing task document.
  return _migration_id(recorded);
}

fs::path MigrationService::_migration_root(const fs::path& target, const std::string& migration_id) {
  return target / ".corvix" / "migration" / migration_id;
}

TaskLock MigrationService::_lock_task(const fs::path& target, const std::optional<std::string>& migration_id) {
  const fs::path resolved = existing_target(target);
  const std::string id = _resolve_migration_id(resolved, migration_id);
  return TaskLock::acquire(_migration_root(resolved, id), id, lock_wait);
}

TaskContext MigrationService::_load_context(const fs::path& target, const std::optional<std::string>& migration_id,
                                           AuditSnapshot audit_snapshot) {
  TaskContext context;
  context.target = existing_target(target);
  context.migration_id = _resolve_migration_id(context.target, migration_id);
  context.root = _migration_root(context.target, context.migration_id);
  // The task's files are read and rewritten here; a link under .corvix/
  // leading out of the project must not make them someone else's files.
  contained_path(context.target, context.root.lexically_relative(context.target));
  context.migration = _read_json(context.root / "migration.json");
  context.matrix = _read_json(context.root / "coverage-matrix.json");
  context.blueprint = _read_json(context.root / "ui-blueprint.json");
  const fs::path snapshot = context.root / "audit-snapshot.json";
  if (path_exists(snapshot)) {
    if (audit_snapshot == AuditSnapshot::kRead) context.audit = _read_json(snapshot);
    else _check_json(snapshot);
  }
  _validate_state(context.migration_id, context.migration, context.matrix, context.blueprint);
  return context;
}

}  // namespace corvix::app::services::migration
