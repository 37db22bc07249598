// The read-only audit of the old project.
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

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

// A step that runs on a thread of its own while the caller goes on. The
// caller takes its outcome at the point where running it in line would
// have, so that of two failures the one a run in line meets first is the
// one thrown.
class SideStep {
 public:
  explicit SideStep(std::function<void()> step) : step_(std::move(step)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      run();  // no thread to be had: the step runs now, its outcome waits all the same
    }
  }
  ~SideStep() { wait(); }
  SideStep(const SideStep&) = delete;
  SideStep& operator=(const SideStep&) = delete;

  // Waits for the step, leaving its failure aside.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the step and rethrows its failure.
  void finish() {
    wait();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run() {
    try {
      step_();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  std::function<void()> step_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace

Json MigrationService::audit(const fs::path& target, const TaskOptions& options) {
  const TaskLock lock = _lock_task(target, options.migration_id);
  // The snapshot is replaced unread; it only has to be readable.
  TaskContext context = _load_context(target, lock.migration_id(), AuditSnapshot::kCheck);
  const std::string root_text = source_root_text(context.migration);
  const fs::path source_root(root_text);

  // The walk and git's queries read the same tree and neither needs the
  // other: git answers while the walk runs and its results are summed up.
  Json source_git;
  SideStep git([&] { source_git = _git_info(source_root); });
  std::vector<FileRecord> files;
  std::string scanned_at;
  try {
    files = _scan_source(source_root);
    scanned_at = _utc_now(clock);
  } catch (...) {
    git.wait();
    throw;
  }
  const std::size_t file_count = files.size();
  std::string fingerprint;
  Json candidates;
  Json records = Json::array();
  try {
    fingerprint = _fingerprint(files);
    candidates = _candidate_groups(files);
    records.get_ref<Json::array_t&>().reserve(files.size());
    for (const FileRecord& file : files) records.push_back(file.to_json());
    std::vector<FileRecord>().swap(files);  // freed while git may still be at work
  } catch (...) {
    git.finish();
    throw;
  }
  git.finish();

  Json snapshot = Json::object();
  snapshot["schema_version"] = MIGRATION_SCHEMA_VERSION;
  snapshot["migration_id"] = context.migration_id;
  snapshot["scanned_at"] = std::move(scanned_at);
  snapshot["source_root"] = root_text;
  snapshot["source_git"] = std::move(source_git);
  snapshot["file_fingerprint"] = std::move(fingerprint);
  snapshot["file_count"] = file_count;
  snapshot["candidates"] = std::move(candidates);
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
  if (leave_to_exit) leave_to_exit(std::move(snapshot));
  return result;
}

}  // namespace corvix::app::services::migration
