// The tool permission middleware of the MCP server: each caller lists and
// calls only the tools its role allows.
//
// ToolPermissionMiddleware is a middleware of the MCP server framework
// (corvix/mcp/server.h). Its listing hook hides the tools the caller may
// not use, after the rest of the chain has produced the list; its call hook
// refuses a call of such a tool with a ToolError before anything
// downstream runs, so hiding cannot be bypassed.
//
//   server.add_middleware(std::make_shared<ToolPermissionMiddleware>());
//
// The allowed-tool set comes from the transport, detected per call:
// - HTTP (the request carries an admitted API key or a trusted auth mode):
//   the policy pair (allowed tools, permission switch) of the request
//   context, filled from the connection scope's identity keys where the
//   context lacks it. No network call.
// - stdio (neither): the Marlo back end's allowed-tools endpoint, asked
//   with the local login session id (corvix/mcp/tools/helpers.h), its
//   answer kept for 300 s in one process-wide record tied to that session.
//   The same holds for an HTTP request with neither (a path the API-key
//   middleware does not guard) from a peer on this machine; from any other
//   peer such a request gets the base tools only.
// A list of allowed tools always gains the base tools, so a caller can
// always log in and read the dashboard specifications.
//
// Threads: the event loop only; the stdio record is plain state of that
// loop's thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "corvix/mcp/server.h"
#include "corvix/support/json.h"
#include "corvix/support/runtime/task.h"

namespace corvix::mcp::permissions {

using corvix::mcp::server::CallNext;
using corvix::mcp::server::MiddlewareContext;
using corvix::support::Json;
using corvix::support::runtime::Task;

using ToolSet = std::set<std::string>;
// nullopt: every tool is allowed.
using AllowedTools = std::optional<ToolSet>;

inline constexpr const char* LOGGER_NAME = "corvix.mcp.permissions";
inline constexpr int STDIO_CACHE_TTL_SECONDS = 300;
inline constexpr double STDIO_QUERY_TIMEOUT_SECONDS = 10.0;
inline constexpr const char* ALLOWED_TOOLS_PATH = "/v1/mcp/allowed-tools";

extern const ToolSet BASE_AUTH_TOOLS;                // 15
extern const ToolSet BASE_DASHBOARD_SPEC_TOOLS;      // 2
extern const ToolSet BASE_AMAZON_REVIEW_SPEC_TOOLS;  // 1
extern const ToolSet BASE_ALWAYS_ALLOWED_TOOLS;      // the 18 above

// Auth modes under which a request counts as HTTP even without an API key.
extern const std::vector<std::string> TRUSTED_AUTH_MODES;

// A policy value of the wrong kind in the request context or the scope
// (allowed tools neither a list nor null, or holding lists or objects; a
// switch neither a boolean nor null).
class PolicyTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Forgets the stdio record, so the next stdio resolution asks the back end
// (for the login and logout operations). A query under way when this runs
// does not store its answer.
void invalidate_stdio_cache();

// The allowed-tool set of the current request. Throws PolicyTypeError;
// what the request context accessors and the session lookup throw.
Task<AllowedTools> resolve_allowed_tools();

// The stdio resolution with its record. Back-end failures never throw: they
// fall back to the last known policy of the same session, else the base set.
Task<AllowedTools> stdio_allowed_tools();

class ToolPermissionMiddleware : public corvix::mcp::server::Middleware {
 public:
  // The rest of the chain's list, filtered to the allowed tools in order.
  Task<Json> on_list_tools(MiddlewareContext& context, CallNext call_next) override;
  // Throws ToolError "无权限调用工具 <name>：当前账号的角色未开通该工具，请联系管理员配置
  // MCP 工具权限" for a tool not allowed; else the rest of the chain's result.
  Task<Json> on_call_tool(MiddlewareContext& context, CallNext call_next) override;
};

// Test seams of the stdio resolution: the monotonic clock of its record
// and the time-out of its query. Defaults restore the real ones.
struct StdioTestHooks {
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::optional<std::chrono::milliseconds> query_timeout;
};
void set_stdio_test_hooks(StdioTestHooks hooks);

}  // namespace corvix::mcp::permissions
