// The read-only audit of the old project.
#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/item_values.h"
#include "corvix/app/services/migration/paths.h"
#include "corvix/app/services/migration/task_lock.h"

namespace corvix::app::services::migration {
namespace {

namespace fs = std::filesystem;

// The old project's directory as the task document names it. A hand-edited
// document without a usable text there would otherwise make the audit walk
// the working directory.
std::string source_root_text(const Json& migration) {
  auto it = migration.find("source_root");
  if (it == migration.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    throw domain::AppProjectError("APP-MIGRATION-STATE", "迁移状态文件缺少有效的 source_root。",
                                  {.fix_hint = "在 migration.json 中把 source_root 设为旧项目目录的绝对路径。"});
  return path_text(it->get<std::string>());
}

}  // namespace

Json MigrationService::audit(const fs::path& target, const TaskOptions& options) {
  const TaskLock lock = _lock_task(target, options.migration_id);
  // The snapshot is replaced unread; it only has to be readable.
  TaskContext context = _load_context(target, lock.migration_id(), AuditSnapshot::kCheck);
  const std::string root_text = source_root_text(context.migration);
  const fs::path source_root(root_text);
  const std::vector<FileRecord> files = _scan_source(source_root);

  Json snapshot = Json::object();
  snapshot["schema_version"] = MIGRATION_SCHEMA_VERSION;
  snapshot["migration_id"] = context.migration_id;
  snapshot["scanned_at"] = _utc_now(clock);
  snapshot["source_root"] = root_text;
  snapshot["source_git"] = _git_info(source_root);
  snapshot["file_fingerprint"] = _fingerprint(files);
  snapshot["file_count"] = files.size();
  snapshot["candidates"] = _candidate_groups(files);
  Json records = Json::array();
  records.get_ref<Json::array_t&>().reserve(files.size());
  for (const FileRecord& file : files) records.push_back(file.to_json());
  snapshot["files"] = std::move(records);
  snapshot["notice"] = AUDIT_NOTICE;

  _write_json(context.root / "audit-snapshot.json", snapshot);
  _touch_migration(context);

  Json counts = Json::object();
  for (auto it = snapshot["candidates"].begin(); it != snapshot["candidates"].end(); ++it)
    counts[it.key()] = it.value().size();
  Json summary = Json::object();
  summary["file_count"] = snapshot["file_count"];
  summary["file_fingerprint"] = snapshot["file_fingerprint"];
  summary["candidate_counts"] = std::move(counts);

  Json result = Json::object();
  result["migration_id"] = context.migration_id;
  result["phase"] = member_or_null(context.migration, "phase");
  result["audit"] = std::move(summary);
  result["message"] = "旧项目只读审计已更新。";
  return result;
}

}  // namespace corvix::app::services::migration
