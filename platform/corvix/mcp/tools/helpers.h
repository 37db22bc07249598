// Helpers of the MCP tools: the local login session.
//
// The session id of the local login comes from the environment variable
// CORVIX_SESSION_ID when it is set and non-empty, else from the local
// login's session file of the platform authentication client
// (corvix/auth.h: CORVIX_SESSION_FILE, else ~/.corvix/session.json), a JSON
// object whose "session_id" is the id. The file holds a credential, so it
// is written with mode 0600 and read only while it is a regular file (a
// final link is followed) owned by the user and no one but the user may
// read or write it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvix::mcp::tools::helpers {

inline constexpr const char* SESSION_ID_ENV = "CORVIX_SESSION_ID";

// The session file (corvix::auth::session_file_path()); nullopt when
// neither CORVIX_SESSION_FILE nor HOME is set.
std::optional<std::filesystem::path> session_file_path();

// The local session id, or nullopt when nobody is logged in. A session file
// that is missing, not a regular file, not JSON, without a text
// "session_id", owned by another user, or readable or writable by others
// counts as no login (not a regular file, another owner and a loose mode
// with a warning on the logger "corvix.mcp"). Never throws for what the
// file holds.
std::optional<std::string> get_session_id();

// Writes `session_id` to the session file (mode 0600, replaced atomically),
// creating its directory and keeping the file's other members. Throws
// std::system_error, and std::runtime_error without a session file path.
void save_session_id(const std::string& session_id);

}  // namespace corvix::mcp::tools::helpers
