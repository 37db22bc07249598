// Creating a migration task in a template project.
#include <cerrno>
#include <system_error>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/paths.h"
#include "corvix/app/services/migration/state_documents.h"
#include "corvix/app/services/migration/task_lock.h"
#include "corvix/support/path_resolution.h"
#include "corvix/support/text.h"

namespace corvix::app::services::migration {
namespace {

namespace fs = std::filesystem;
using domain::AppProjectError;

// Paths shown in an error's detail: a name that is not UTF-8 shows with
// replacement characters, so the detail is always valid JSON text.
Json root_detail(const fs::path& source, const fs::path& target) {
  Json detail = Json::object();
  detail["source"] = support::decode_utf8_lossy(source.string());
  detail["target"] = support::decode_utf8_lossy(target.string());
  return detail;
}

}  // namespace

std::pair<fs::path, fs::path> MigrationService::_validate_roots(const fs::path& source, const fs::path& target) {
  const fs::path src = resolve_user_path(source);
  const fs::path dst = resolve_user_path(target);
  if (!is_existing_directory(src) || !is_existing_directory(dst))
    throw AppProjectError("APP-MIGRATION-PATH", "旧项目和目标项目都必须是已存在的目录。",
                          {.detail = root_detail(src, dst)});
  if (support::path_is_within(dst, src) || support::path_is_within(src, dst))
    throw AppProjectError("APP-MIGRATION-PATH", "旧项目和目标项目不能相同，也不能互相包含。",
                          {.detail = root_detail(src, dst)});
  // Both paths are stored as text in migration.json, which every later load
  // reads as strict UTF-8: a path that is not would break the task for good.
  if (!support::is_valid_utf8(src.string()) || !support::is_valid_utf8(dst.string()))
    throw AppProjectError("APP-MIGRATION-PATH", "旧项目和目标项目的路径必须是有效的 UTF-8 文本。",
                          {.fix_hint = "把目录改用 UTF-8 名称（或移到这样的路径下）后重试。",
                           .detail = root_detail(src, dst)});
  Json missing = Json::array();
  for (std::string_view entry : TARGET_REQUIRED_PATHS) {
    if (!path_exists(dst / entry)) missing.push_back(entry);
  }
  if (!missing.empty()) {
    Json detail = Json::object();
    detail["missing"] = std::move(missing);
    detail["target"] = dst.string();  // valid UTF-8: tested above
    throw AppProjectError("APP-MIGRATION-TARGET", "目标目录不能证明满足当前 Vantry 模板合同。",
                          {.fix_hint = "先完成模板克隆、应用绑定和初始化，再执行迁移初始化。", .detail = detail});
  }
  return {src, dst};
}

Json MigrationService::initialize(const fs::path& source, const fs::path& target, const TaskOptions& options) {
  const auto [src, dst] = _validate_roots(source, target);
  const std::string id = _migration_id(options.migration_id);
  const fs::path root = _migration_root(dst, id);
  if (path_exists(root) || fs::is_symlink(fs::symlink_status(root)))
    throw AppProjectError("APP-MIGRATION-EXISTS", "迁移任务已存在：" + id,
                          {.fix_hint = "使用现有 migration_id，或指定新的 --migration-id。"});
  // The state goes under .corvix/ of the target; a link there that leads out
  // of the project must not receive it.
  contained_path(dst, root.lexically_relative(dst));
  const fs::path current = contained_path(dst, fs::path(".corvix") / "migration" / CURRENT_POINTER_NAME);

  const std::string now = _utc_now(clock);
  fs::create_directories(root.parent_path());
  // The task directory itself is made here and only here: a second creation
  // racing for the same id finds it taken.
  if (!fs::create_directory(root))
    throw std::system_error(EEXIST, std::generic_category(), "task directory exists: " + root.string());
  {
    // An operation naming the new id waits until all its files are there.
    const TaskLock lock = TaskLock::acquire(root, id, lock_wait);
    _write_json(root / "migration.json", new_task_document(id, src.string(), dst.string(), now));
    _write_json(root / "coverage-matrix.json", empty_coverage_matrix(id));
    _write_json(root / "ui-blueprint.json", empty_ui_blueprint(id));
    _write_json(current, current_pointer_document(id));
  }

  const TaskOptions task{.migration_id = id};
  Json audited = audit(dst, task);
  // One load serves the export and the status: the gates then run once.
  const TaskLock lock = _lock_task(dst, id);
  const TaskContext context = _load_context(dst, task.migration_id);
  Json exported = _export_context(context);
  Json record = _status_of(context);
  record["message"] = "迁移任务已初始化；请先把审计候选证据整理为逐页逐模块覆盖矩阵。";
  record["audit"] = std::move(audited["audit"]);
  record["documents"] = std::move(exported["documents"]);
  return record;
}

}  // namespace corvix::app::services::migration
