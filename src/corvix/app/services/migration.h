// The app migration: moving an old project into a project made from the app
// template, as a task kept inside the target project.
//
// MigrationService keeps the task's state as JSON files under
// `<target>/.corvix/migration/` (the pointer `current.json` and, per task,
// `migration.json`, `coverage-matrix.json`, `ui-blueprint.json` and
// `audit-snapshot.json`), loads and validates them afresh for every
// operation, audits the old project strictly read-only, runs the inventory,
// UI, data and release gates (the data gate validates the project's
// `docs/marlo-app/pactwise.json` with pactwise::validate_document in delivery
// mode), moves the task's phase and regenerates the four documents under
// `<target>/docs/marlo-app/`. Everything it writes or reads under the target
// stays inside the target: a symbolic link leading out of it is refused
// (APP-MIGRATION-PATH), or, for the contract document, reported by the gate;
// a generated document that is itself a link is refused too, so no private
// file of the project is copied into a tracked document. Files it reads are
// read only when they are regular files (never waiting on a FIFO or reading
// a device without end).
//
// Failures of the public operations are AppProjectError with a stable
// APP-MIGRATION-* code, a Chinese message, an optional fix hint and an
// optional detail. File-system failures while writing are not translated:
// they come through as std::system_error. An argument of the wrong JSON kind
// (a document that is not an object, items that are not an array) is a
// programming error: std::invalid_argument naming the argument.
//
// The service holds its Git runner (shared with the caller when the caller
// gave one), its clock and its lock wait, nothing else: every call reads the
// state files anew. Calls block the calling thread. State files are replaced
// whole by a rename, so a reader never sees a part of one; an operation that
// writes a task (initialize, audit, plan, verify, export) holds an exclusive
// lock on the task directory from its load to its last write, so two of them
// on one task run one after the other (across processes and threads) and
// neither undoes the other's change. One that cannot get the lock within
// `lock_wait` fails with APP-MIGRATION-LOCKED; status and check take no lock.
//
// Private operations are protected virtual members so that a derived class
// can replace any one of them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include "corvix/support/json.h"
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvix/app/services/repolane.h"

namespace corvix::app::services::migration {

using Json = ::corvix::support::Json;

class TaskLock;  // migration/task_lock.h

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
// directory name. The id rule also refuses CURRENT_POINTER_NAME (in any
// letter case), which the pattern lets through: that task directory would
// take the place of the pointer file.
inline constexpr std::string_view MIGRATION_ID_RE = "^[A-Za-z0-9][A-Za-z0-9._-]{2,63}$";

// The file in .corvix/migration/ that names the current task.
inline constexpr std::string_view CURRENT_POINTER_NAME = "current.json";

// Path components the audit never enters or lists (a set; exact, case
// sensitive).
inline constexpr std::array<std::string_view, 12> IGNORED_PARTS{
    ".data", ".git", ".mypy_cache", ".pytest_cache", ".ruff_cache", ".venv",
    "__pycache__", "build", "coverage", "dist", "node_modules", "output"};

// File suffixes the audit lists (a set; compared after lower-casing).
inline constexpr std::array<std::string_view, 13> AUDIT_SUFFIXES{
    ".css", ".html", ".js", ".json", ".jsx", ".md", ".py", ".scss", ".ts", ".tsx", ".vue", ".yaml", ".yml"};

// What a target must hold to count as a project made from the app template,
// bound to its app and put under Git; relative to the target, in report order.
inline constexpr std::array<std::string_view, 8> TARGET_REQUIRED_PATHS{
    ".git", ".corvix/app.json", "README.md", "app.yaml", "frontend", "backend/app.py", "backend/CLAUDE.md",
    "docs/vantry-contract.md"};

// Item kinds that make up the UI structure (a set; exact texts).
inline constexpr std::array<std::string_view, 4> UI_ITEM_KINDS{"navigation", "page", "module", "page_state"};

// The data-contract statuses the data gate accepts (a set; exact texts).
inline constexpr std::array<std::string_view, 5> DATA_CONTRACT_STATUSES{"candidate", "verified", "degraded", "blocked",
                                                                        "deferred_attachment"};

// The gates, in the order a migration passes them.
inline constexpr std::array<std::string_view, 4> GATE_NAMES{"inventory", "ui", "data", "release"};

// The marker lines around the part of data-spec.md this system owns.
inline constexpr std::string_view DATA_SPEC_START = "<!-- corvix:migration-data:start -->";
inline constexpr std::string_view DATA_SPEC_END = "<!-- corvix:migration-data:end -->";

// How long an operation that writes a task waits for another one on the same
// task to finish before it fails with APP-MIGRATION-LOCKED.
inline constexpr std::chrono::seconds TASK_LOCK_WAIT{30};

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
  // Relative to the source root, "/"-separated, always valid UTF-8: bytes of
  // a name that are not UTF-8 (a legacy GBK name) are replaced by U+FFFD.
  std::string path;
  // The path's bytes as on disk when they differ from `path`; empty when
  // `path` is those bytes. The fingerprint is taken over the bytes on disk.
  std::string raw_path;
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

  // Gate problem lists already computed for this context, by gate name. The
  // gates read only the matrix, the blueprint, the audit and the project's
  // data-contract document, none of which an operation changes, so one
  // operation computes each list once however often its steps ask.
  mutable std::map<std::string, std::vector<std::string>, std::less<>> gate_memo;
};

struct MigrationServiceOptions {
  // Runs the audit's git commands. Absent: the service makes its own with a
  // time limit of 15 seconds per command.
  std::shared_ptr<repolane::GitRunner> git_runner;
  // Absent: the system clock.
  Clock clock;
  // How long an operation waits for the lock of a task another operation
  // holds.
  std::chrono::milliseconds lock_wait = TASK_LOCK_WAIT;
  // Takes the large values an operation is done with (the audit's
  // snapshot, once written) instead of freeing them: a command line that
  // ends right after leaves them to the end of the process, whose pages the
  // kernel takes back at once. Absent: they are freed as usual.
  std::function<void(Json&&)> leave_to_exit;
};

// What loading a task does with its audit snapshot: read it, or only check
// that it would read (the audit, which replaces it unread).
enum class AuditSnapshot { kRead, kCheck };

// Which task an operation works on.
struct TaskOptions {
  // Absent or empty: the task named by `<target>/.corvix/migration/current.json`.
  std::optional<std::string> migration_id;
};

// Which gate check and verify run, and on which task.
struct GateOptions {
  // Trimmed and lower-cased before use: " DATA " is the gate "data".
  std::string gate;
  std::optional<std::string> migration_id;
};

// "维护目标项目中的迁移状态，并执行只读审计和阶段门禁。"
class MigrationService {
 public:
  explicit MigrationService(MigrationServiceOptions options = {});
  virtual ~MigrationService();
  MigrationService(const MigrationService&) = delete;
  MigrationService& operator=(const MigrationService&) = delete;

  // Creates a task in the template project `target` for the old project
  // `source`: validates both directories, writes the three task files and
  // current.json, then audits, exports the documents and reports the status.
  // Returns the status record with its message replaced, followed by "audit"
  // (the audit's summary) and "documents" (the export's paths). Throws
  // APP-MIGRATION-PATH / -TARGET for unusable directories, APP-MIGRATION-STATE
  // for a bad id and APP-MIGRATION-EXISTS when the task directory exists, all
  // before anything is written; later failures pass through and leave what
  // was written.
  Json initialize(const std::filesystem::path& source, const std::filesystem::path& target,
                  const TaskOptions& options = {});

  // "汇总当前迁移阶段、覆盖状态、动态模块和阻塞项。" Reads only.
  Json status(const std::filesystem::path& target, const TaskOptions& options = {});

  // "生成迁移计划文档，并把初始阶段推进到 UI 蓝图阶段。" Moves "audit" to
  // "ui_blueprint" (any other phase stays), then regenerates the documents.
  Json plan(const std::filesystem::path& target, const TaskOptions& options = {});

  // "只读执行指定迁移门禁，失败时返回稳定错误码和问题清单。" An unknown gate
  // is APP-MIGRATION-STATE before anything is read; a gate with problems is
  // APP-MIGRATION-GATE with {"gate", "problems"} in its detail.
  Json check(const std::filesystem::path& target, const GateOptions& options);

  // "验证阶段门禁，并在成功后推进迁移阶段。" Runs "ui", "data" or "release"
  // with every gate before it; the first gate with problems fails with
  // APP-MIGRATION-GATE and nothing changes. On a pass sets the gate's phase
  // and regenerates the documents.
  Json verify(const std::filesystem::path& target, const GateOptions& options);

  // Regenerates the four migration documents under docs/marlo-app/ from the
  // task's state (which it never changes) and returns their paths. Named
  // with a trailing underscore because `export` is a reserved word.
  // APP-MIGRATION-PATH when docs/ or a document leads outside the target
  // through a symbolic link, or a document is itself a symbolic link; an
  // existing data-spec.md that is no regular file is a std::system_error.
  // Nothing is written then.
  Json export_(const std::filesystem::path& target, const TaskOptions& options = {});

  // Surveys the old project read-only and stores the result as the task's
  // audit-snapshot.json, then stamps the task (the phase stays). Returns
  // {"migration_id", "phase", "audit": {"file_count", "file_fingerprint",
  // "candidate_counts"}, "message"}. Throws the load's AppProjectError before
  // anything is scanned; git that is missing or times out is recorded in the
  // snapshot, not raised. _scan_source and _git_info run at the same time,
  // each on a thread of its own.
  Json audit(const std::filesystem::path& target, const TaskOptions& options = {});

  // The runner of the audit's git commands, owned jointly with the caller.
  const std::shared_ptr<repolane::GitRunner> git_runner;
  const Clock clock;
  const std::chrono::milliseconds lock_wait;
  const std::function<void(Json&&)> leave_to_exit;

 protected:
  // --- State files.

  // The state file at `path` as an object, members in file order. Throws
  // AppProjectError: APP-MIGRATION-NOT-FOUND when the file does not exist;
  // APP-MIGRATION-STATE when it cannot be read or is not strict JSON (a
  // byte-order mark, bytes that are not UTF-8, nesting too deep), the cause
  // nested; APP-MIGRATION-STATE when the value is not an object.
  virtual Json _read_json(const std::filesystem::path& path);
  // Checks that _read_json() would read `path`, with its errors, without
  // building the value: for a state file whose content the caller replaces.
  virtual void _check_json(const std::filesystem::path& path);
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
  // APP-MIGRATION-STATE when it breaks MIGRATION_ID_RE or names the pointer
  // file.
  virtual std::string _migration_id(const std::optional<std::string>& value);
  // The caller's id, or the one in current.json (APP-MIGRATION-NOT-FOUND
  // when there is none), after the id rule.
  virtual std::string _resolve_migration_id(const std::filesystem::path& target,
                                            const std::optional<std::string>& migration_id);
  // target/.corvix/migration/<migration_id>; touches nothing.
  virtual std::filesystem::path _migration_root(const std::filesystem::path& target, const std::string& migration_id);
  // Resolves the target (APP-MIGRATION-PATH when it is not a directory) and
  // the id, reads the task files and validates them. With kCheck the audit
  // snapshot is only checked (_check_json) and `audit` stays empty.
  virtual TaskContext _load_context(const std::filesystem::path& target,
                                    const std::optional<std::string>& migration_id,
                                    AuditSnapshot audit_snapshot = AuditSnapshot::kRead);
  // Resolves the target and the id as _load_context does (with its errors)
  // and locks that task's directory for an operation that writes it;
  // APP-MIGRATION-LOCKED after `lock_wait`. The caller then loads the task
  // with the lock's migration_id(), so what it loads is what it locked.
  virtual TaskLock _lock_task(const std::filesystem::path& target, const std::optional<std::string>& migration_id);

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

  // --- Task creation.

  // The resolved source and target: two existing, distinct, non-nested
  // directories, the target holding every TARGET_REQUIRED_PATHS entry.
  virtual std::pair<std::filesystem::path, std::filesystem::path> _validate_roots(
      const std::filesystem::path& source, const std::filesystem::path& target);

  // --- Gates. Each returns a new list of problem texts (empty: passed) and
  // never raises for what it finds.

  // "inventory", "ui", "data" run their gate; any other name the release gate.
  virtual std::vector<std::string> _gate_problems(const TaskContext& context, const std::string& gate);
  // The first gate, in gate order, whose list is not empty.
  virtual std::optional<std::string> _next_required_gate(const std::vector<std::string>& inventory_problems,
                                                         const std::vector<std::string>& ui_problems,
                                                         const std::vector<std::string>& data_problems,
                                                         const std::vector<std::string>& release_problems);
  virtual std::vector<std::string> _inventory_problems(const TaskContext& context);
  virtual std::vector<std::string> _ui_problems(const TaskContext& context);
  // The dynamic items' contracts, then the project's data-contract document
  // (validated in delivery mode) compared with them; repeats removed.
  virtual std::vector<std::string> _data_problems(const TaskContext& context);
  // The UI and data problems, then every item's release readiness; repeats
  // removed.
  virtual std::vector<std::string> _release_problems(const TaskContext& context);
  // docs/marlo-app/pactwise.json against `dynamic_items` (objects of the
  // matrix, in order); empty without dynamic items.
  virtual std::vector<std::string> _data_contract_document_problems(const TaskContext& context,
                                                                    const std::vector<const Json*>& dynamic_items);

  // --- Status, documents.

  // The status record of a loaded task.
  virtual Json _status_of(const TaskContext& context);
  // The export of a loaded task: writes the documents, returns the record.
  virtual Json _export_context(const TaskContext& context);
  // Replaces the block between the marker lines of `path` by `content`
  // (trailing white space removed) and keeps everything else, line ends made
  // line feeds. The block is the first end marker that has a start marker
  // before it, with the nearest such start marker; the text before it keeps
  // its content up to its trailing white space and one empty line, the line
  // breaks right after the end marker go. Without such a pair the block is
  // appended after one empty line; a missing or blank file becomes the
  // heading "# 真实数据规格", an empty line and the block. Throws
  // std::system_error when the file exists but is not UTF-8 or not readable.
  virtual void _write_managed_text(const std::filesystem::path& path, std::string_view content,
                                   std::string_view start_marker, std::string_view end_marker);
  virtual std::string _migration_plan(const TaskContext& context);
  virtual std::string _ui_spec(const TaskContext& context);
  virtual std::string _data_spec(const TaskContext& context);
  virtual std::string _acceptance(const TaskContext& context);
  // The coverage table of `items` (an array), without a final line feed.
  virtual std::string _matrix_table(const Json& items);

  // --- Audit.

  // The audited files below `source_root`, sorted by path. Ignored
  // components are pruned; directory links are not entered; unlistable
  // directories contribute nothing; names that are not UTF-8 are recorded
  // with U+FFFD in `path` and their bytes in `raw_path`. Holds a bounded
  // number of directories open, whatever the depth of the tree. Throws
  // std::system_error when an audited file's status cannot be read.
  virtual std::vector<FileRecord> _scan_source(const std::filesystem::path& source_root);
  // The category of a relative path. Called by _scan_source from several
  // threads at once: REQUIRES of a replacement that it depend on its
  // argument alone.
  virtual std::string _classify(std::string_view relative_path);
  // {"navigation", "route", "page", "api", "test", "config"} -> paths.
  virtual Json _candidate_groups(const std::vector<FileRecord>& files);
  // SHA-256 of the "path|size|mtime_ns" lines joined by "\n", each path as
  // its bytes on disk (raw_path when there is one).
  virtual std::string _fingerprint(const std::vector<FileRecord>& files);
  // What git says about the old project, by four read-only queries; before
  // `status` it lists the filter drivers of the project and its checked-out
  // submodules and runs `status` with each one emptied. A missing git or a
  // time-out is recorded under "error", and so is "GIT-UNSAFE-CONFIG" when
  // the drivers cannot be named exactly (then `status` does not run).
  virtual Json _git_info(const std::filesystem::path& source_root);
};

}  // namespace corvix::app::services::migration
