// Regenerating the migration documents from a task's state.
#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/item_values.h"
#include "corvix/app/services/migration/paths.h"
#include "corvix/app/services/migration/task_lock.h"

namespace corvix::app::services::migration {

namespace fs = std::filesystem;

Json MigrationService::export_(const fs::path& target, const TaskOptions& options) {
  const TaskLock lock = _lock_task(target, options.migration_id);
  const TaskContext context = _load_context(target, lock.migration_id());
  return _export_context(context);
}

Json MigrationService::_export_context(const TaskContext& context) {
  // Every path is checked before the first write, so a link that leads out
  // of the project, or a document that is a link, stops the export with
  // nothing written.
  const DocumentPaths paths = checked_document_paths(context.target);

  fs::create_directories(paths.migration_plan.parent_path());
  _write_text(paths.migration_plan, _migration_plan(context));
  _write_text(paths.ui_spec, _ui_spec(context));
  _write_managed_text(paths.data_spec, _data_spec(context), DATA_SPEC_START, DATA_SPEC_END);
  _write_text(paths.acceptance, _acceptance(context));

  Json documents = Json::object();
  documents["migration_plan"] = paths.migration_plan.string();
  documents["ui_spec"] = paths.ui_spec.string();
  documents["data_spec"] = paths.data_spec.string();
  documents["acceptance"] = paths.acceptance.string();
  Json result = Json::object();
  result["migration_id"] = context.migration_id;
  result["phase"] = member_or_null(context.migration, "phase");
  result["documents"] = std::move(documents);
  result["message"] = "迁移文档已从当前状态重新生成。";
  return result;
}

}  // namespace corvix::app::services::migration
