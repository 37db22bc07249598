// The app migration: moving an old project into a project made from the app
// template, as a task kept inside the target project.
//
// MigrationService keeps the task's state as JSON files under
// `<target>/.corvix/migration/` (the pointer `current.json` and, per task,
// `migration.json`, `coverage-matrix.json`, `ui-blueprint.json` and
// `audit-snapshot.json`), loads and validates them afresh for every
// operation, and audits the old project strictly read-only.
//
// Failures of the public operations are AppProjectError with a stable
// APP-MIGRATION-* code, a Chinese message, an optional fix hint and an
// optional detail. File-system failures while writing are not translated:
// they come through as std::system_error. An argument of the wrong JSON kind
// (a document that is not an object, items that are not an array) is a
// programming error: std::invalid_argument naming the argument.
//
// The service holds its Git runner (shared with the caller when the caller
// gave one) and its clock, nothing else: every call reads the state files
// anew. Calls block the calling thread and take no lock; state files are
// replaced whole by a rename, so a reader never sees a part of one.
//
// Private operations are protected virtual members so that a derived class
// can replace any one of them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvix/app/services/repolane.h"

namespace corvix::app::services::migration {

using Json = nlohmann::ordered_json;

// The schema version written into every new state file.
inline constexpr int MIGRATION_SCHEMA_VERSION = 2;

// The statuses a coverage item may carry (a set; listed by code point).
// Only "已完成" counts as finished.
inline constexpr std::array<std::string_view, 5> MIGRATION_STATUSES{"blocked", "deferred_attachment", "已完成", "待实施",
                                                                    "部分完成"};

// The phases of a task, in the order a migration goes through them.
inline constexpr std::array<std::string_view, 7> PHASES{"audit",
                                                        "ui_blueprint",
                                                        "ui_skeleton",
                                                        "data_integration",
                                                        "behavior_verification",
                                                        "release_verification",
                                                        "complete"};

// The schema versions a task may have when it is loaded (a set).
inline constexpr std::array<int, 2> SUPPORTED_MIGRATION_SCHEMA_VERSIONS{1, MIGRATION_SCHEMA_VERSION};

// The list members every Schema v2 coverage item carries, in check order.
inline constexpr std::array<std::string_view, 2> MATRIX_LIST_FIELDS{"remaining_issues", "unblock_conditions"};

// A task id, matched against the whole id: 3 to 64 ASCII letters, digits,
// ".", "_" or "-", the first a letter or digit. Such an id is always a safe
// directory name.
inline constexpr std::string_view MIGRATION_ID_RE = "^[A-Za-z0-9][A-Za-z0-9._-]{2,63}$";

// Path components the audit never enters or lists (a set; exact, case
// sensitive).
inline constexpr std::array<std::string_view, 12> IGNORED_PARTS{
    ".data", ".git", ".mypy_cache", ".pytest_cache", ".ruff_cache", ".venv",
    "__pycache__", "build", "coverage", "dist", "node_modules", "output"};

// File suffixes the audit lists (a set; compared after lower-casing).
inline constexpr std::array<std::string_view, 13> AUDIT_SUFFIXES{
    ".css", ".html", ".js", ".json", ".jsx", ".md", ".py", ".scss", ".ts", ".tsx", ".vue", ".yaml", ".yml"};

// Stored in every audit snapshot.
inline constexpr std::string_view AUDIT_NOTICE = "自动审计只生成候选证据，必须人工或由 Agent 转换为覆盖矩阵。";

// The source of "now" for time stamps and default ids. Tests fix it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The current instant (from `clock`, the system clock when empty) as a UTC
// time stamp: "2026-03-01T08:15:30.250000+00:00", or without the fraction
// when the microseconds are zero.
std::string _utc_now(const Clock& clock = {});

// The time stamp of `instant`, truncated to microseconds.
std::string _utc_timestamp(std::chrono::system_clock::time_point instant);

// "migration-" and the local date and time of `instant`, as
// "migration-20260301-091530".
std::string _default_migration_id(std::chrono::system_clock::time_point instant);

// One audited file of the old project.
struct FileRecord {
  std::string path;       // relative to the source root, "/"-separated
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the Unix epoch
  std::string category;   // route, navigation, page, api, test, config, source

  // {"path", "size", "mtime_ns", "category"} in this order.
  Json to_json() const;
  bool operator==(const FileRecord&) const = default;
};

// Everything an operation on an existing task loads first. Members in the
// order of the record the operations hand around: migration_id, target,
// root, migration, matrix, blueprint, audit.
struct TaskContext {
  std::string migration_id;
  // The target project: absolute, home expanded, links resolved.
  std::filesystem::path target;
  // The task directory: target/.corvix/migration/<migration_id>.
  std::filesystem::path root;
  Json migration;  // migration.json as read, members in file order
  Json matrix;     // coverage-matrix.json as read
  Json blueprint;  // ui-blueprint.json as read
  std::optional<Json> audit;  // audit-snapshot.json, absent before the first audit
};

struct MigrationServiceOptions {
  // Runs the audit's git commands. Absent: the service makes its own with a
  // time limit of 15 seconds per command.
  std::shared_ptr<repolane::GitRunner> git_runner;
  // Absent: the system clock.
  Clock clock;
};

// Which task an operation works on.
struct TaskOptions {
  // Absent or empty: the task named by `<target>/.corvix/migration/current.json`.
  std::optional<std::string> migration_id;
};

// "维护目标项目中的迁移状态，并执行只读审计和阶段门禁。"
class MigrationService {
 public:
  explicit MigrationService(MigrationServiceOptions options = {});
  virtual ~MigrationService();
  MigrationService(const MigrationService&) = delete;
  MigrationService& operator=(const MigrationService&) = delete;

  // Surveys the old project read-only and stores the result as the task's
  // audit-snapshot.json, then stamps the task (the phase stays). Returns
  // {"migration_id", "phase", "audit": {"file_count", "file_fingerprint",
  // "candidate_counts"}, "message"}. Throws the load's AppProjectError before
  // anything is scanned; git that is missing or times out is recorded in the
  // snapshot, not raised.
  Json audit(const std::filesystem::path& target, const TaskOptions& options = {});

  // The runner of the audit's git commands, owned jointly with the caller.
  const std::shared_ptr<repolane::GitRunner> git_runner;
  const Clock clock;

 protected:
  // --- State files.

  // The state file at `path` as an object, members in file order. Throws
  // AppProjectError: APP-MIGRATION-NOT-FOUND when the file does not exist;
  // APP-MIGRATION-STATE when it cannot be read or is not strict JSON (a
  // byte-order mark, bytes that are not UTF-8, nesting too deep), the cause
  // nested; APP-MIGRATION-STATE when the value is not an object.
  virtual Json _read_json(const std::filesystem::path& path);
  // Writes `payload` (an object) in the state-file layout: two-space
  // indentation, characters as they are, a final line feed.
  virtual void _write_json(const std::filesystem::path& path, const Json& payload);
  // Replaces `path` by `content` atomically, mode 0600, creating parents.
  virtual void _write_text(const std::filesystem::path& path, std::string_view content);
  // Sets the task document's phase and stamps it; writes migration.json. The
  // document in `context` changes in place, also when the write fails.
  virtual void _set_phase(TaskContext& context, const std::string& phase);
  // Stamps the task document's updated_at and writes migration.json.
  virtual void _touch_migration(TaskContext& context);

  // --- Task ids and context.

  // `value` when given and not empty, else the default id of this moment;
  // APP-MIGRATION-STATE when it breaks MIGRATION_ID_RE.
  virtual std::string _migration_id(const std::optional<std::string>& value);
  // The caller's id, or the one in current.json (APP-MIGRATION-NOT-FOUND
  // when there is none), after the id rule.
  virtual std::string _resolve_migration_id(const std::filesystem::path& target,
                                            const std::optional<std::string>& migration_id);
  // target/.corvix/migration/<migration_id>; touches nothing.
  virtual std::filesystem::path _migration_root(const std::filesystem::path& target, const std::string& migration_id);
  // Resolves the target (APP-MIGRATION-PATH when it is not a directory) and
  // the id, reads the task files and validates them.
  virtual TaskContext _load_context(const std::filesystem::path& target,
                                    const std::optional<std::string>& migration_id);

  // --- State validation.

  // Throws APP-MIGRATION-STATE at the first failing test: schema versions,
  // task ids, phase, the shape of items and pages, then (Schema v2 only) the
  // item problems, all of them, in detail.problems.
  virtual void _validate_state(const std::string& migration_id, const Json& migration, const Json& matrix,
                               const Json& blueprint);
  // The Schema v2 problems of `items` (an array), item after item.
  virtual std::vector<std::string> _matrix_schema_problems(const Json& items);
  // The entries of one list member of `item` (an object), reading the
  // singular name of Schema v1 as a fallback.
  virtual std::vector<std::string> _item_list(const Json& item, const std::string& plural, const std::string& singular);

  // --- Audit.

  // The audited files below `source_root`, sorted by path. Ignored
  // components are pruned; directory links are not entered; unlistable
  // directories contribute nothing. Throws std::system_error when an audited
  // file's status cannot be read.
  virtual std::vector<FileRecord> _scan_source(const std::filesystem::path& source_root);
  // The category of a relative path.
  virtual std::string _classify(std::string_view relative_path);
  // {"navigation", "route", "page", "api", "test", "config"} -> paths.
  virtual Json _candidate_groups(const std::vector<FileRecord>& files);
  // SHA-256 of the "path|size|mtime_ns" lines joined by "\n". Throws
  // std::system_error (EILSEQ) for a path that is not UTF-8.
  virtual std::string _fingerprint(const std::vector<FileRecord>& files);
  // What git says about the old project, by four read-only queries. A
  // missing git or a time-out is recorded under "error".
  virtual Json _git_info(const std::filesystem::path& source_root);
};

}  // namespace corvix::app::services::migration
