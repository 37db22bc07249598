// Regenerating the migration documents from a task's state.
#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/item_values.h"
#include "corvix/app/services/migration/paths.h"

namespace corvix::app::services::migration {
namespace {

namespace fs = std::filesystem;

const fs::path kDocumentsDir = fs::path("docs") / "marlo-app";

}  // namespace

Json MigrationService::export_(const fs::path& target, const TaskOptions& options) {
  const TaskContext context = _load_context(target, options.migration_id);
  return _export_context(context);
}

Json MigrationService::_export_context(const TaskContext& context) {
  // Every path is checked before the first write, so a link that leads out
  // of the project stops the export with nothing written.
  contained_path(context.target, "docs");
  contained_path(context.target, kDocumentsDir);
  const fs::path plan = contained_path(context.target, kDocumentsDir / "migration-plan.md");
  const fs::path ui = contained_path(context.target, kDocumentsDir / "ui-spec.md");
  const fs::path data = contained_path(context.target, kDocumentsDir / "data-spec.md");
  const fs::path acceptance = contained_path(context.target, kDocumentsDir / "migration-acceptance.md");

  fs::create_directories(context.target / kDocumentsDir);
  _write_text(plan, _migration_plan(context));
  _write_text(ui, _ui_spec(context));
  _write_managed_text(data, _data_spec(context), DATA_SPEC_START, DATA_SPEC_END);
  _write_text(acceptance, _acceptance(context));

  Json documents = Json::object();
  documents["migration_plan"] = plan.string();
  documents["ui_spec"] = ui.string();
  documents["data_spec"] = data.string();
  documents["acceptance"] = acceptance.string();
  Json result = Json::object();
  result["migration_id"] = context.migration_id;
  result["phase"] = member_or_null(context.migration, "phase");
  result["documents"] = std::move(documents);
  result["message"] = "迁移文档已从当前状态重新生成。";
  return result;
}

}  // namespace corvix::app::services::migration
