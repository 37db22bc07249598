// The state file .corvix/dev.json: its record, its atomic write and its
// removal by the supervisor that wrote it.
#include <cerrno>
#include <system_error>

#include "corvix/app/services/dev.h"
#include "corvix/app/services/dev/internal.h"
#include "corvix/support/atomic_file.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/regular_file.h"
#include "corvix/support/text.h"
#include "corvix/support/timestamp.h"

namespace corvix::app::services::dev {
namespace {

namespace fs = std::filesystem;

// Reads the whole open file; false when a read fails.
bool read_all(support::RegularFile& file, std::string& out) {
  char buffer[8192];
  for (;;) {
    std::error_code error;
    const std::size_t n = file.read_some(buffer, sizeof buffer, error);
    if (error) return false;
    if (n == 0) return true;
    out.append(buffer, n);
  }
}

bool names_pid(const Json& value, long long pid) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) return pid >= 0 && value.get<unsigned long long>() == static_cast<unsigned long long>(pid);
    return value.get<long long>() == pid;
  }
  return value.is_number_float() && value.get<double>() == static_cast<double>(pid);
}

}  // namespace

fs::path DevService::_state_path(const fs::path& root) { return root / DEV_STATE_RELATIVE_PATH; }

void DevService::_write_state(const fs::path& root, const StateValues& values) {
  const fs::path state_path = _state_path(root);
  internal::refuse_symbolic_link(state_path.parent_path());
  fs::create_directories(state_path.parent_path());

  const long long pid = system->process_id();
  Json record = Json::object();
  record["schema_version"] = DEV_STATE_SCHEMA_VERSION;
  record["project_root"] = internal::path_text(root);
  record["supervisor_pid"] = pid;
  record["backend_pid"] = values.backend_pid;
  record["frontend_pid"] = values.frontend_pid;
  record["backend_port"] = values.backend_port;
  record["frontend_port"] = values.frontend_port;
  record["started_at"] = support::utc_iso_timestamp(system->utc_now());

  std::string text = support::dump_pretty(record);
  if (system->windows()) {
    std::string crlf;
    for (const char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    text = std::move(crlf);
  }
  const std::string temporary = "." + state_path.filename().string() + "." + std::to_string(pid) + ".tmp";
  try {
    // A root that is not UTF-8 cannot be recorded faithfully; the identity
    // check would never match it.
    if (!support::is_valid_utf8(root.string())) throw std::system_error(EILSEQ, std::generic_category());
    // Another user's dev-status on a shared project reads it.
    support::write_file_atomically(state_path, text, temporary, support::FileAccess::ordinary);
  } catch (const std::system_error&) {
    internal::raise_from("APP-DEV-STATE", "无法写入本地开发状态文件：" + internal::path_text(state_path));
  }
}

void DevService::_remove_state(const fs::path& root, long long supervisor_pid) {
  const fs::path state_path = _state_path(root);
  // Through a linked `.corvix` the file would be another directory's.
  if (internal::is_symbolic_link(state_path.parent_path())) return;
  support::RegularFile file = support::RegularFile::open(state_path);
  if (file.status() != support::RegularFile::Status::kOpen) return;
  std::string bytes;
  if (!read_all(file, bytes)) return;
  Json state;
  try {
    state = support::parse_json_text(bytes);
  } catch (const support::JsonReadError&) {
    return;
  }
  if (!state.is_object()) return;
  const auto writer = state.find("supervisor_pid");
  if (writer == state.end() || !names_pid(*writer, supervisor_pid)) return;
  // A newer supervisor may have replaced the file since it was read; only
  // the file that was read is ours to delete.
  support::remove_if_same_file(state_path, file.identity());
}

}  // namespace corvix::app::services::dev
