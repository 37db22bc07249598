// Reading and writing the task's state files.
#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/migration.h"
#include "corvix/support/atomic_file.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/regular_file.h"

namespace corvix::app::services::migration {
namespace {

namespace fs = std::filesystem;
using domain::AppProjectError;

// The audit snapshot grows with the old project (about 150 bytes per audited
// file); no real task comes near this, and a sparse or endless file in a
// state file's place is refused before it is read.
constexpr std::uint64_t kMaxStateFileBytes = 1024ull * 1024 * 1024;

bool is_missing(const std::system_error& error) {
  const int code = error.code().value();
  return code == ENOENT || code == ENOTDIR || code == ELOOP || code == ENAMETOOLONG;
}

// The state file at `path` through `read` (which parses or checks its text),
// with the coded errors of _read_json(); the value must be an object, whose
// type `type_of` tells.
template <class Read, class TypeOf>
auto read_state_file(const fs::path& path, Read read, TypeOf type_of) {
  std::string bytes;
  try {
    // Links are followed (the task directory's containment is checked on
    // load); a FIFO, a device or any other non-regular file is refused
    // without being waited on or read.
    bytes = support::read_regular_file(
        path, {.final_link = support::RegularFile::FinalLink::kFollow, .max_size = kMaxStateFileBytes});
  } catch (const std::system_error& error) {
    if (is_missing(error))
      std::throw_with_nested(
          AppProjectError("APP-MIGRATION-NOT-FOUND", "迁移状态文件不存在：" + path.filename().string()));
    std::throw_with_nested(AppProjectError("APP-MIGRATION-STATE", "迁移状态文件无法读取：" + path.string()));
  }

  decltype(read(bytes)) value{};
  try {
    // Nesting too deep and bytes that are not UTF-8 end up here too: a state
    // file is either a document or a coded error, never a crash.
    value = read(bytes);
  } catch (const support::JsonReadError&) {
    std::throw_with_nested(AppProjectError("APP-MIGRATION-STATE", "迁移状态文件无法读取：" + path.string()));
  }
  if (type_of(value) != Json::value_t::object)
    throw AppProjectError("APP-MIGRATION-STATE", "迁移状态文件必须是 JSON 对象：" + path.string());
  return value;
}

}  // namespace

Json MigrationService::_read_json(const fs::path& path) {
  return read_state_file(
      path, [](std::string_view text) { return support::parse_json_text(text); },
      [](const Json& value) { return value.type(); });
}

void MigrationService::_check_json(const fs::path& path) {
  read_state_file(
      path, [](std::string_view text) { return support::check_json_text(text); },
      [](Json::value_t type) { return type; });
}

void MigrationService::_write_json(const fs::path& path, const Json& payload) {
  if (!payload.is_object()) throw std::invalid_argument("payload must be a JSON object");
  _write_text(path, support::dump_pretty(payload) + "\n");
}

void MigrationService::_write_text(const fs::path& path, std::string_view content) {
  support::write_file_atomically(path, content);
}

void MigrationService::_set_phase(TaskContext& context, const std::string& phase) {
  if (!context.migration.is_object()) throw std::invalid_argument("context.migration must be a JSON object");
  context.migration["phase"] = phase;
  context.migration["updated_at"] = _utc_now(clock);
  _write_json(context.root / "migration.json", context.migration);
}

void MigrationService::_touch_migration(TaskContext& context) {
  if (!context.migration.is_object()) throw std::invalid_argument("context.migration must be a JSON object");
  context.migration["updated_at"] = _utc_now(clock);
  _write_json(context.root / "migration.json", context.migration);
}

}  // namespace corvix::app::services::migration
