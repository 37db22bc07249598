// Helpers of the MCP tools: the local login session.
//
// The session id of the local login comes from the environment variable
// CORVIX_SESSION_ID when it is set and non-empty, else from the session
// file: `session.json` in CORVIX_HOME, or in ~/.corvix when CORVIX_HOME is
// unset, a JSON object whose "session_id" is the id. The file holds a
// credential, so it is written with mode 0600 and read only while no one
// but its owner may read or write it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvix::mcp::tools::helpers {

inline constexpr const char* SESSION_ID_ENV = "CORVIX_SESSION_ID";
inline constexpr const char* CORVIX_HOME_ENV = "CORVIX_HOME";
inline constexpr const char* SESSION_FILE_NAME = "session.json";

// $CORVIX_HOME/session.json, else $HOME/.corvix/session.json.
std::filesystem::path session_file_path();

// The local session id, or nullopt when nobody is logged in. A session file
// that is missing, not a regular file, not JSON, without a text
// "session_id", or readable or writable by others counts as no login (the
// last with a warning on the logger "corvix.mcp"). Never throws for what
// the file holds.
std::optional<std::string> get_session_id();

// Writes `session_id` to the session file (mode 0600, replaced atomically),
// creating its directory. Throws std::system_error.
void save_session_id(const std::string& session_id);

}  // namespace corvix::mcp::tools::helpers
