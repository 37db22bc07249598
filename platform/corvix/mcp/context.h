// The request context of the MCP server: who is calling, for the code that
// runs on behalf of one request.
//
// Three task-local values (corvix/support/runtime/context_var.h) make it up:
// - `mcp_request_ctx`, the identity record of an admitted request, set by
//   the API-key middleware just before it hands the request on and reset
//   when the request ends (code outside, such as the web API's own sign-in,
//   may set it for requests it admits under a trusted auth mode);
// - the connection scope of the HTTP request being served, set by the HTTP
//   server around the application's handling of the request;
// - the request headers that outbound calls made for the request forward
//   (the upload client reads them), set by the same server.
// Being task-local, concurrent requests on the loop never see each other's
// values, blocking work a request sends to run_blocking sees that request's
// values, and tasks a request spawns start with a copy.
//
// Outside any request (command line, stdio transport, a request passed on
// without admission) every accessor answers "none": mcp_request_ctx.get()
// and the text accessors give nullopt, the scope accessor a null pointer.
// An empty record or a JSON null set as the request context also counts as
// none.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvix/support/json.h"
#include "corvix/support/runtime/context_var.h"

namespace corvix::mcp::context {

using corvix::support::Json;
using corvix::support::runtime::ContextToken;

// The request context record: a JSON object with the keys, in this order,
//   "api_key"            the admitted API key (text), or null
//   "auth_mode"          "internal", "remote", "fixed", or a trusted mode
//                        set outside ("vantry_session", "vantry_viewer",
//                        "vantry_local")
//   "user_id"            text, number or null
//   "email"              text or null
//   "allowed_tools"      list of tool names, or null
//   "permission_enabled" boolean or null
// and, when the code that admitted the request knows them, "session_id" and
// "jwt" (text): the caller's Marlo session id and JWT.
// set() returns the token that reset() takes to restore what was current.
extern corvix::support::runtime::ContextVar<Json> mcp_request_ctx;

// The "auth_mode" of the current request context when it is text.
std::optional<std::string> get_current_auth_mode();

// The "api_key" of the current request context when it is text (possibly
// empty); callers test it for being present and non-empty.
std::optional<std::string> get_current_api_key();

// The caller's Marlo session id and JWT: "session_id" and "jwt" of the
// current request context when they are text.
std::optional<std::string> get_current_session_id();
std::optional<std::string> get_current_jwt();

// The connection scope of the HTTP request being served: the JSON object
// the HTTP server interface hands to the application ("type", "method",
// "path", "query_string", "headers", ...), into which the API-key
// middleware writes the identity keys ("mcp_api_key", "mcp_auth_mode",
// "mcp_user_id", "mcp_user_email", "mcp_allowed_tools",
// "mcp_permission_enabled"). Shared, not copied: what the middleware writes
// is what later readers see. Null when no HTTP request is being served.
std::shared_ptr<Json> get_scope_from_mcp_request_ctx();
ContextToken set_mcp_request_scope(std::shared_ptr<Json> scope);
void reset_mcp_request_scope(const ContextToken& token);

// Header names lower-cased, in the order the request carried them.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers of the MCP HTTP request being handled that outbound calls
// made for it forward, or nullopt when no request is current.
std::optional<HeaderList> get_mcp_request_headers();

// Makes `headers` current until the returned token is reset; resetting
// restores what was current before. Both throw std::logic_error as
// ContextVar::set/reset do (a token reset in another task, or twice).
using HeadersToken = ContextToken;
HeadersToken set_mcp_request_headers(std::optional<HeaderList> headers);
void reset_mcp_request_headers(const HeadersToken& token);

}  // namespace corvix::mcp::context
