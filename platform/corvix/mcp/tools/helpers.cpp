/*
 * Reads and writes the local login's session id: get_session_id prefers the environment variable
 * and falls back to the session file, and save_session_id merges the id into that file's JSON
 * object. Both read the file through read_session_file, so a file that fails the private-file
 * checks reads as absent on either path.
 */
#include "corvix/mcp/tools/helpers.h"

#include <cstdlib>

#include "corvix/auth.h"
#include "corvix/support/atomic_file.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/log.h"
#include "corvix/support/private_file.h"

namespace corvix::mcp::tools::helpers {

namespace fs = std::filesystem;

namespace {

// The whole file when it is a regular file of the user that only the user
// may read and write, a final link followed (the upload client's rule,
// corvix/auth.h); else nullopt, with a warning when a file is there.
std::optional<std::string> read_session_file(const fs::path& path) {
  static const corvix::support::Logger logger("corvix.mcp");
  // Any exception from the private-file reader is turned into nullopt, not only a missing file, so
  // callers see a single outcome for every unreadable file.
  try {
    return corvix::support::read_private_file(path, logger, {.description = "会话文件"});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<fs::path> session_file_path() { return corvix::auth::session_file_path(); }

std::optional<std::string> get_session_id() {
  const char* env = std::getenv(SESSION_ID_ENV);
  // An empty variable is treated as unset, so the file is read instead.
  if (env && *env) return std::string(env);
  const std::optional<fs::path> path = session_file_path();
  if (!path) return std::nullopt;
  const std::optional<std::string> text = read_session_file(*path);
  if (!text) return std::nullopt;
  try {
    const corvix::support::Json record = corvix::support::parse_json_text(*text);
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find("session_id");
    if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_session_id(const std::string& session_id) {
  const std::optional<fs::path> path = session_file_path();
  if (!path) throw std::runtime_error("no session file: neither CORVIX_SESSION_FILE nor HOME is set");
  fs::create_directories(path->parent_path());
  corvix::support::Json record = corvix::support::Json::object();
  // The members of a readable existing object are kept. A file that is unreadable, not JSON or not
  // an object is replaced by a record holding only session_id.
  if (const std::optional<std::string> text = read_session_file(*path)) {
    try {
      corvix::support::Json existing = corvix::support::parse_json_text(*text);
      if (existing.is_object()) record = std::move(existing);
    } catch (const std::exception&) {
    }
  }
  record["session_id"] = session_id;
  corvix::support::write_file_atomically(*path, corvix::support::dump_compact(record) + "\n",
                                        corvix::support::FileAccess::owner_only);
}

}  // namespace corvix::mcp::tools::helpers
