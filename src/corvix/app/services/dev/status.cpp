// The status of a project's preview, from its state file and live probes.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include "corvix/app/services/dev.h"
#include "corvix/app/services/dev/internal.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/text.h"

namespace corvix::app::services::dev {
namespace {

namespace fs = std::filesystem;

// Fixed user-facing messages, one for each status outcome below.
constexpr const char* kNotRunning = "未找到当前项目的本地开发状态；不得仅凭已有端口或浏览器页面判断项目正在运行。";
constexpr const char* kUnreadable = "本地开发状态文件无法读取；不得把现有端口响应认定为当前项目。";
constexpr const char* kUnsupported = "本地开发状态文件格式不受支持；请重新执行 corvix app dev。";
constexpr const char* kMismatch = "状态文件中的项目身份与当前目录不一致；不得使用其中的端口。";
constexpr const char* kMissingFields = "本地开发状态文件缺少有效的进程或端口信息；请重新执行 corvix app dev。";
constexpr const char* kRunning = "本地开发预览正在运行，项目身份已通过状态文件、进程和端口联合校验。";
constexpr const char* kStarting = "本地开发进程仍在运行，但前后端尚未全部就绪。";
constexpr const char* kStale = "记录中的开发进程已退出；即使原端口仍返回 HTTP 200，也不得视为当前项目。";

// Numeric equality with DEV_STATE_SCHEMA_VERSION; the literals true and
// false count as 1 and 0.
bool is_supported_version(const Json* value) {
  // A missing member is unsupported. Each JSON number kind is compared in its own type, so a float
  // 2.0 would match a version of 2, while strings never match.
  if (!value) return false;
  if (value->is_boolean()) return (value->get<bool>() ? 1 : 0) == DEV_STATE_SCHEMA_VERSION;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == static_cast<std::uint64_t>(DEV_STATE_SCHEMA_VERSION);
  if (value->is_number_integer()) return value->get<std::int64_t>() == DEV_STATE_SCHEMA_VERSION;
  if (value->is_number_float()) return value->get<double>() == static_cast<double>(DEV_STATE_SCHEMA_VERSION);
  return false;
}

// Returns a pointer into `object`, or null when the key is absent; it stays valid only while
// `object` is unchanged.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Early-return record: the base with running, active and identity_verified still false, plus the
// status and message.
Json short_record(Json base, const char* status, const char* message) {
  base["status"] = status;
  base["message"] = message;
  return base;
}

}  // namespace

// Only JSON integers count, so 3.0, true and "3" are all rejected. Unsigned values are read as
// uint64 so large ones do not wrap negative.
bool DevService::_is_positive_integer(const Json* value) {
  if (!value || !value->is_number_integer()) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() > 0;
  return value->get<std::int64_t>() > 0;
}

// On Windows the text is lowercased and each '/' becomes '\\', so case and separator differences
// do not cause an identity mismatch. On POSIX the resolved path is compared byte for byte.
std::string DevService::_normalize_path(const fs::path& path) {
  std::string text = internal::resolve_user_path(path).string();
  if (!system->windows()) return text;
  text = support::unicode_lower(support::decode_utf8_lossy(text));
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

// Checks run in this order: project directory, state file presence, readable JSON, schema version,
// recorded root, numeric fields, then live probes. Each failure returns a short record, except a
// missing project directory, which raises.
Json DevService::status(const fs::path& path) {
  const fs::path root = internal::resolve_user_path(path);
  if (!internal::is_existing_directory(root))
    internal::raise("APP-DEV-PROJECT", "项目目录不存在：" + internal::path_text(root));

  const fs::path state_path = _state_path(root);
  Json base = Json::object();
  base["project_root"] = internal::path_text(root);
  base["state_file"] = internal::path_text(state_path);
  base["running"] = false;
  base["active"] = false;
  base["identity_verified"] = false;
  base["ports_reused"] = false;

  // A missing file, or one that is not a regular file, such as a directory, means not_running.
  if (!internal::is_existing_regular_file(state_path)) return short_record(base, "not_running", kNotRunning);
  // A root that is not UTF-8 can never have been recorded faithfully.
  if (!support::is_valid_utf8(root.string())) return short_record(base, "invalid", kUnreadable);

  Json state;
  try {
    state = support::read_json_file(state_path);
  } catch (const std::system_error&) {
    return short_record(base, "invalid", kUnreadable);
  } catch (const support::JsonReadError&) {
    return short_record(base, "invalid", kUnreadable);
  }
  if (!state.is_object() || !is_supported_version(member(state, "schema_version")))
    return short_record(base, "invalid", kUnsupported);

  const Json* stored_root = member(state, "project_root");
  // The identity check compares both paths after the same normalisation; a non-string root is a
  // mismatch.
  if (!stored_root || !stored_root->is_string() ||
      _normalize_path(fs::path(stored_root->get<std::string>())) != _normalize_path(root))
    return short_record(base, "identity_mismatch", kMismatch);

  // Beyond the positive integers the file must hold, ids and ports must be
  // ones the process calls and sockets take.
  const long long pid_limit = system->windows() ? static_cast<long long>(UINT32_MAX) : INT_MAX;
  // Every one of the five fields must pass. The first bad one makes the whole record invalid.
  for (const char* key : {"supervisor_pid", "backend_pid", "frontend_pid", "backend_port", "frontend_port"}) {
    const Json* value = member(state, key);
    if (!_is_positive_integer(value)) return short_record(base, "invalid", kMissingFields);
    const bool is_port = std::string_view(key).ends_with("_port");
    // An unsigned value above LLONG_MAX is refused before get<long long> could wrap it. For
    // example, 2^63 is invalid, not negative.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(LLONG_MAX))
      return short_record(base, "invalid", kMissingFields);
    // Ports above 65535, such as 70000, are refused; ids are limited to INT_MAX on POSIX and
    // UINT32_MAX on Windows.
    if (value->get<long long>() > (is_port ? 65535 : pid_limit)) return short_record(base, "invalid", kMissingFields);
  }
  const long long supervisor_pid = state["supervisor_pid"].get<long long>();
  const long long backend_pid = state["backend_pid"].get<long long>();
  const long long frontend_pid = state["frontend_pid"].get<long long>();
  const long long backend_port = state["backend_port"].get<long long>();
  const long long frontend_port = state["frontend_port"].get<long long>();

  // All five probes always run. A port may answer even when the processes are gone.
  const bool supervisor_running = _is_process_running(supervisor_pid);
  const bool backend_running = _is_process_running(backend_pid);
  const bool frontend_running = _is_process_running(frontend_pid);
  const bool backend_ready = _is_backend_ready(backend_port);
  const bool frontend_ready = _is_port_open(frontend_port);
  // active needs all three processes alive, and running also needs both ports ready. For example,
  // a dead supervisor with the backend answering 200 gives stale with ports_reused true.
  const bool active = supervisor_running && backend_running && frontend_running;
  const bool running = active && backend_ready && frontend_ready;
  const bool ports_reused = !active && (backend_ready || frontend_ready);

  Json record = std::move(base);
  // Stored fields are copied first and then overwritten by the computed ones, so a field in the
  // file can never set status, running or active.
  for (const auto& [key, value] : state.items()) record[key] = value;
  record["status"] = running ? "running" : active ? "starting" : "stale";
  record["running"] = running;
  record["active"] = active;
  // The identity counts as verified only when everything holds, not merely while starting.
  record["identity_verified"] = running;
  record["ports_reused"] = ports_reused;
  record["supervisor_running"] = supervisor_running;
  record["backend_running"] = backend_running;
  record["frontend_running"] = frontend_running;
  record["backend_ready"] = backend_ready;
  record["frontend_ready"] = frontend_ready;
  record["backend_url"] = "http://127.0.0.1:" + std::to_string(backend_port);
  record["frontend_url"] = "http://127.0.0.1:" + std::to_string(frontend_port);
  record["message"] = running ? kRunning : active ? kStarting : kStale;
  return record;
}

}  // namespace corvix::app::services::dev
