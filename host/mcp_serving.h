// What `corvix mcp serve|stdio` and `corvix serve` share: the MCP server of
// the project's tools, and its API-key guard with the command-line options
// that configure it. Linked into both command modules, so that the MCP
// endpoint of `corvix serve` is guarded exactly as `corvix mcp serve`'s.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvix/http/server.h"
#include "corvix/mcp/server.h"

namespace corvix::host {

inline constexpr const char* MCP_PATH = "/mcp";
inline constexpr const char* MCP_API_KEY_ENV = "CORVIX_MCP_API_KEY";
inline constexpr const char* MCP_TOOLS_ROOT_ENV = "CORVIX_MCP_TOOLS_ROOT";
// Longest line `corvix mcp stdio` reads, in bytes (default 4 MiB).
inline constexpr const char* MCP_STDIO_MAX_LINE_BYTES_ENV = "CORVIX_MCP_STDIO_MAX_LINE_BYTES";
// Hosts a loopback server answers besides its loopback names (a reverse
// proxy's), comma-separated: "name" or "name:port". On any listener, also
// the names under which a request's Origin may be the server's own.
inline constexpr const char* MCP_ALLOWED_HOSTS_ENV = "CORVIX_MCP_ALLOWED_HOSTS";
// Most connections the server keeps open at once (default: from the
// descriptor limit, corvix::http::default_max_connections).
inline constexpr const char* HTTP_MAX_CONNECTIONS_ENV = "CORVIX_HTTP_MAX_CONNECTIONS";

// The MCP server: the read-only workspace tools and pricewell_run, behind
// the tool-permission middleware. A path a workspace tool is given is
// resolved inside the tools' root (CORVIX_MCP_TOOLS_ROOT, else the working
// directory now): relative to it, or absolute; one that leads out of it,
// through ".." or a link, is refused with the tool's coded error. Throws
// std::invalid_argument when the root is no directory.
std::unique_ptr<corvix::mcp::server::McpServer> build_mcp_server();

// Options of the HTTP endpoint and its guard.
struct ServeSettings {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::string auth_verify_url;
  std::vector<std::string> protected_prefixes;
  bool trust_upstream_identity = false;
};

// Adds --host, --port, --auth-verify-url, --protected-prefix and
// --trust-upstream-identity to `command`, filling `settings`, and a help
// footer saying where the API keys come from.
void add_serve_options(CLI::App& command, ServeSettings& settings);

// `app` behind the API-key middleware configured by `settings` and the
// environment (CORVIX_MCP_API_KEY, CORVIX_MCP_TRUSTED_PEERS), behind the
// refusal of requests a web page sent through a browser (Host and Origin,
// corvix/http/origin_guard.h; CORVIX_MCP_ALLOWED_HOSTS,
// CORVIX_CORS_ALLOW_ORIGINS). The middleware logs its mode once built.
// Throws std::invalid_argument for a trusted-peer list it cannot read.
corvix::http::App guarded(corvix::http::App app, const ServeSettings& settings);

// Warns on stderr ("<command>: ...") when the protected prefixes leave the
// MCP endpoint open to callers without a key.
void warn_when_mcp_unguarded(const ServeSettings& settings, const std::string& command);

// Serves `app` on the settings' address until SIGINT or SIGTERM, printing
// "<what> listening on http://<host>:<port><path>" on the first line of
// stdout once it listens. Returns the exit code (0). Tunes the process's
// allocator for serving first (corvix/support/allocator_tuning.h) and
// raises its descriptor limit to the hard limit; caps the open
// connections by CORVIX_HTTP_MAX_CONNECTIONS (std::invalid_argument for a
// value that is not a whole number above 0).
int serve_http(corvix::http::App app, const ServeSettings& settings, const std::string& what, const std::string& path);

// Runs a server command's body: its exit code, or 1 after printing its
// failure ("<command>: <what>") on stderr.
int run_server_command(const char* command, const std::function<int()>& body);

}  // namespace corvix::host
