/*
 * Serves a JSON-RPC tool server over two transports: HTTP POST bodies through handle_http, and
 * newline-delimited messages on file descriptors through serve_stdio. Both transports pass each
 * message to Impl::handle. That method classifies the message, answers initialize and ping itself,
 * and sends tools/list and tools/call through the registered middlewares in order, ending at the
 * tool registry. Tools, middlewares and the session tables live in one shared Impl. Every entry
 * point copies the shared pointer to it, so running coroutines keep it alive even if the McpServer
 * object goes away. On HTTP, sessions are opened by initialize, keyed to an owner derived from the
 * request scope, and capped per owner.
 */
#include "corvix/mcp/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <list>
#include <random>
#include <unordered_map>

#include "corvix/mcp/context.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/log.h"
#include "corvix/support/runtime/event_loop.h"
#include "corvix/support/sha256.h"
#include "corvix/support/text.h"

namespace corvix::mcp::server {

namespace asio = boost::asio;
using corvix::http::HeaderPairs;
using corvix::http::Receive;
using corvix::http::Scope;
using corvix::http::Send;
using corvix::support::runtime::TaskHandle;

// The first entry is the reply to initialize when the client asks for no version or an unlisted
// one. An Mcp-Protocol-Version header must match one entry exactly.
const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

// These are the standard JSON-RPC 2.0 error codes. They are used as the "code" of error responses
// built below.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;

const corvix::support::Logger& mcp_log() {
  static const corvix::support::Logger logger("corvix.mcp.server");
  return logger;
}

Json error_response(const Json& id, int code, const std::string& message) {
  Json error = {{"code", code}, {"message", message}};
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

Json result_response(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json text_content(const std::string& text) {
  Json item = {{"type", "text"}, {"text", text}};
  Json content = Json::array();
  content.push_back(std::move(item));
  return content;
}

// A tool-level failure is a successful JSON-RPC result carrying isError true, not a JSON-RPC
// error. The client sees the text as tool output.
Json error_result(const std::string& text) { return Json{{"content", text_content(text)}, {"isError", true}}; }

// A value that already has a "content" array is passed through untouched. Otherwise it becomes one
// text item, for example "hi" gives text hi with no structuredContent. An object such as {"a":1}
// gives text {"a":1} and is also kept as structuredContent.
Json wrap_result(Json value) {
  if (value.is_object() && value.contains("content") && value["content"].is_array()) return value;
  const std::string text = value.is_string() ? value.get<std::string>() : corvix::support::dump_compact(value);
  Json result = {{"content", text_content(text)}};
  if (value.is_object()) result["structuredContent"] = std::move(value);
  result["isError"] = false;
  return result;
}

// A null, fractional or object id does not count as a request id. A message carrying one is
// classified as invalid, not as a notification.
bool is_request_id(const Json& id) { return id.is_string() || corvix::support::json_is_integer(id); }

enum class MessageKind { kRequest, kNotification, kResponse, kInvalid };

// A message with a string method and no id is a notification. With a string or integer id it is a
// request. A message with no method is a response only if it has an id and a result or an error.
// Everything else, including a wrong "jsonrpc" value, is invalid.
MessageKind message_kind(const Json& message) {
  if (!message.is_object()) return MessageKind::kInvalid;
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return MessageKind::kInvalid;
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method == message.end()) {
    const bool answer = message.contains("result") || message.contains("error");
    return answer && id != message.end() ? MessageKind::kResponse : MessageKind::kInvalid;
  }
  if (!method->is_string()) return MessageKind::kInvalid;
  if (id == message.end()) return MessageKind::kNotification;
  return is_request_id(*id) ? MessageKind::kRequest : MessageKind::kInvalid;
}

// The id is echoed only when it is a usable request id. Otherwise it is null, so a malformed id
// never comes back to the client.
Json invalid_request(const Json& message) {
  Json id = nullptr;
  if (message.is_object()) {
    const auto it = message.find("id");
    if (it != message.end() && is_request_id(*it)) id = *it;
  }
  return error_response(id, INVALID_REQUEST, "Invalid Request");
}

// The JSON-RPC payload of `text`; nullopt when it is not JSON.
std::optional<Json> parse_message(const std::string& text) {
  try {
    return corvix::support::parse_json_text(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Eight 32-bit draws, each written as eight hex digits from bit 28 down to bit 0, give a
// 64-character lowercase hex id.
std::string random_session_id() {
  std::random_device device;
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    const unsigned value = device();
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
  }
  return out;
}

}  // namespace

// Returns an empty string when "name" is missing or not a string. handle rejects that case before
// any middleware runs.
std::string MiddlewareContext::tool_name() const {
  const auto it = message.find("name");
  if (it == message.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The default hooks pass straight through to the next link, so a middleware overrides only the
// hooks it needs.
Task<Json> Middleware::on_list_tools(MiddlewareContext& context, CallNext call_next) {
  co_return co_await call_next(context);
}

Task<Json> Middleware::on_call_tool(MiddlewareContext& context, CallNext call_next) {
  co_return co_await call_next(context);
}

struct McpServer::Impl : std::enable_shared_from_this<McpServer::Impl> {
  McpServerOptions options;
  std::vector<Tool> tools;
  std::vector<std::shared_ptr<Middleware>> middlewares;

  // Open sessions by id, each with its owner and its place among the
  // owner's sessions (oldest first).
  struct Session {
    std::string owner;
    std::list<std::string>::iterator place;
  };
  // Each open session maps to its owner and to an iterator into that owner's list. std::list
  // iterators stay valid across other insertions and erasures, so end_session can unlink in
  // constant time.
  std::unordered_map<std::string, Session> sessions;
  // Holds the ids of each owner, oldest first. open_session evicts from the front of this list.
  std::unordered_map<std::string, std::list<std::string>> sessions_by_owner;

  Task<Json> list_tools_chain(MiddlewareContext& context, std::size_t index);
  Task<Json> call_tool_chain(MiddlewareContext& context, std::size_t index);
  Task<Json> list_registry();
  Task<Json> call_registry(MiddlewareContext& context);
  Task<std::optional<Json>> handle(Json message, std::shared_ptr<Json> scope, std::optional<std::string> session_id);
  Task<void> handle_http(Scope scope, Receive receive, Send send);

  std::string open_session(const std::string& owner) {
    std::string id = random_session_id();
    std::list<std::string>& owned = sessions_by_owner[owner];
    owned.push_back(id);
    sessions[id] = Session{owner, std::prev(owned.end())};
    // A max_sessions of 0 is treated as 1. For example, with a cap of 2, opening a, b, then c for
    // one owner erases a from both tables.
    while (owned.size() > std::max<std::size_t>(options.max_sessions, 1)) {
      sessions.erase(owned.front());
      owned.pop_front();
    }
    return id;
  }
  bool owns_session(const std::string& id, const std::string& owner) const {
    const auto it = sessions.find(id);
    return it != sessions.end() && it->second.owner == owner;
  }
  // Ownership is checked before anything is erased, so a caller cannot end another owner's session
  // even if it knows the id. An owner whose list becomes empty is dropped from sessions_by_owner.
  bool end_session(const std::string& id, const std::string& owner) {
    if (!owns_session(id, owner)) return false;
    const auto it = sessions.find(id);
    const auto owned = sessions_by_owner.find(owner);
    owned->second.erase(it->second.place);
    if (owned->second.empty()) sessions_by_owner.erase(owned);
    sessions.erase(it);
    return true;
  }
};

// Impl is created through make_shared because its chain methods call shared_from_this.
McpServer::McpServer(McpServerOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }
McpServer::~McpServer() = default;

// Names must be non-empty and unique, and a handler is required. The check is a linear scan over
// the registered tools.
void McpServer::add_tool(Tool tool) {
  if (tool.name.empty()) throw std::invalid_argument("a tool needs a name");
  if (!tool.handler) throw std::invalid_argument("tool " + tool.name + " has no handler");
  for (const Tool& existing : impl_->tools) {
    if (existing.name == tool.name) throw std::invalid_argument("tool " + tool.name + " is registered already");
  }
  impl_->tools.push_back(std::move(tool));
}

void McpServer::add_middleware(std::shared_ptr<Middleware> middleware) {
  impl_->middlewares.push_back(std::move(middleware));
}

std::vector<std::string> McpServer::tool_names() const {
  std::vector<std::string> names;
  for (const Tool& tool : impl_->tools) names.push_back(tool.name);
  return names;
}

Task<Json> McpServer::Impl::list_registry() {
  Json list = Json::array();
  for (const Tool& tool : tools) {
    Json description = {{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}};
    list.push_back(std::move(description));
  }
  co_return list;
}

// This is the last link of the tools/call chain. It looks up the tool by name; an unknown name
// becomes an INVALID_PARAMS JSON-RPC error.
Task<Json> McpServer::Impl::call_registry(MiddlewareContext& context) {
  const std::string name = context.tool_name();
  const Tool* tool = nullptr;
  for (const Tool& candidate : tools) {
    if (candidate.name == name) tool = &candidate;
  }
  if (!tool) throw JsonRpcError(INVALID_PARAMS, "Unknown tool: " + name);
  // A missing or null "arguments" value is treated as an empty object. Any other non-object
  // becomes a ToolError, which reaches the client as an isError result.
  Json arguments = context.message.contains("arguments") ? context.message["arguments"] : Json::object();
  if (arguments.is_null()) arguments = Json::object();
  if (!arguments.is_object()) throw ToolError("Invalid arguments for tool " + name + ": expected an object");
  // Only the presence of each string key listed in the schema's "required" array is checked. Types
  // and other schema rules are left to the handler.
  const auto required = tool->input_schema.find("required");
  if (required != tool->input_schema.end() && required->is_array()) {
    for (const Json& key : *required) {
      if (key.is_string() && !arguments.contains(key.get<std::string>())) {
        throw ToolError("Invalid arguments for tool " + name + ": '" + key.get<std::string>() + "' is required");
      }
    }
  }
  // The handler may outlive a registry change: keep our own copy of it.
  ToolHandler handler = tool->handler;
  std::exception_ptr failure;
  Json value;
  // Cancellation, ToolError and JsonRpcError propagate unchanged. Any other std::exception is
  // rewrapped as a ToolError with the tool name, so the client gets an isError result instead of
  // an internal error.
  try {
    value = co_await handler(std::move(arguments));
  } catch (const corvix::support::runtime::Cancelled&) {
    throw;
  } catch (const ToolError&) {
    throw;
  } catch (const JsonRpcError&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError("Error executing tool " + name + ": " + e.what());
  }
  co_return wrap_result(std::move(value));
}

// Each link hands the next middleware a CallNext that recurses with index + 1. With two
// middlewares, index 0 runs the first, its next runs the second, and that one's next reaches
// list_registry. The captured shared pointer keeps Impl alive while the chain runs.
Task<Json> McpServer::Impl::list_tools_chain(MiddlewareContext& context, std::size_t index) {
  if (index >= middlewares.size()) co_return co_await list_registry();
  auto self = shared_from_this();
  CallNext next = [self, index](MiddlewareContext& c) { return self->list_tools_chain(c, index + 1); };
  co_return co_await middlewares[index]->on_list_tools(context, std::move(next));
}

Task<Json> McpServer::Impl::call_tool_chain(MiddlewareContext& context, std::size_t index) {
  if (index >= middlewares.size()) co_return co_await call_registry(context);
  auto self = shared_from_this();
  CallNext next = [self, index](MiddlewareContext& c) { return self->call_tool_chain(c, index + 1); };
  co_return co_await middlewares[index]->on_call_tool(context, std::move(next));
}

// Returns nullopt for notifications and responses, and an answer for every other message. For a
// request that answer is either a result or an error response carrying its id.
Task<std::optional<Json>> McpServer::Impl::handle(Json message, std::shared_ptr<Json> scope,
                                                  std::optional<std::string> session_id) {
  switch (message_kind(message)) {
    case MessageKind::kInvalid: co_return invalid_request(message);
    case MessageKind::kNotification:
    case MessageKind::kResponse: co_return std::nullopt;  // nothing to answer
    case MessageKind::kRequest: break;
  }
  const Json id = message["id"];
  const std::string method = message["method"].get<std::string>();
  Json params = message.contains("params") ? message["params"] : Json::object();
  // Missing params count as an empty object. Params that are present but not an object, such as an
  // array, are rejected before any method is dispatched.
  if (!params.is_object()) co_return error_response(id, INVALID_PARAMS, "Invalid params");

  if (method == "initialize") {
    std::string version = SUPPORTED_PROTOCOL_VERSIONS.front();
    const auto requested = params.find("protocolVersion");
    if (requested != params.end() && requested->is_string()) {
      // Example: a request for "2025-06-18" gets that version echoed back. A request for an
      // unlisted version gets the first entry of SUPPORTED_PROTOCOL_VERSIONS.
      for (const std::string& known : SUPPORTED_PROTOCOL_VERSIONS) {
        if (known == requested->get<std::string>()) version = known;
      }
    }
    Json tools_capability = {{"listChanged", false}};
    Json capabilities = {{"tools", std::move(tools_capability)}};
    Json info = {{"name", options.name}, {"version", options.version}};
    Json result = {{"protocolVersion", version}, {"capabilities", std::move(capabilities)}, {"serverInfo", std::move(info)}};
    if (options.instructions) result["instructions"] = *options.instructions;
    co_return result_response(id, std::move(result));
  }
  if (method == "ping") co_return result_response(id, Json::object());
  // Only tools/list and tools/call reach the middleware chain. Every other method name gets
  // METHOD_NOT_FOUND.
  if (method != "tools/list" && method != "tools/call") co_return error_response(id, METHOD_NOT_FOUND, "Method not found");

  MiddlewareContext context{.method = method, .message = std::move(params), .scope = std::move(scope),
                            .session_id = std::move(session_id)};
  std::exception_ptr failure;
  std::optional<Json> answer;
  try {
    if (method == "tools/list") {
      Json tools_list = co_await list_tools_chain(context, 0);
      Json result = {{"tools", std::move(tools_list)}};
      answer = result_response(id, std::move(result));
    } else {
      // The empty-name check runs before any middleware, so middlewares of tools/call always see a
      // non-empty tool name.
      if (context.tool_name().empty()) co_return error_response(id, INVALID_PARAMS, "Invalid params: a tool name is required");
      Json result = co_await call_tool_chain(context, 0);
      answer = result_response(id, std::move(result));
    }
  } catch (const corvix::support::runtime::Cancelled&) {
    throw;
  } catch (const ToolError& e) {
    // The ToolError text becomes an isError tool result under the request id.
    answer = result_response(id, error_result(e.what()));
  } catch (const JsonRpcError& e) {
    // A JsonRpcError keeps its own code, such as INVALID_PARAMS for an unknown tool.
    answer = error_response(id, e.code(), e.what());
  } catch (const std::exception& e) {
    // Any other failure is logged with the method name and reported as INTERNAL_ERROR, with the
    // exception text appended.
    mcp_log().error("%s failed: %s", method, e.what());
    answer = error_response(id, INTERNAL_ERROR, std::string("Internal error: ") + e.what());
  }
  co_return answer;
}

Task<std::optional<Json>> McpServer::handle_message(Json message, std::shared_ptr<Json> scope,
                                                    std::optional<std::string> session_id) {
  // The Impl pointer is copied into the coroutine frame so it outlives any McpServer destroyed
  // while the message is still being handled.
  auto impl = impl_;
  co_return co_await impl->handle(std::move(message), std::move(scope), std::move(session_id));
}

// ---- streamable HTTP

namespace {

// The match is a case-insensitive substring search of the whole header. Quality values and
// parameters are not parsed.
bool accepts(const std::string& accept, const char* type) {
  const std::string lower = corvix::support::ascii_lower(accept);
  return lower.find(type) != std::string::npos;
}

// Who owns the sessions a request opens and uses: the digest of its admitted
// API key, else the identity admitted without one, else its peer's address.
// The identity keys of the scope come first (the API-key middleware writes
// them); the request context stands in for code that admits requests
// through it alone. A caller admitted by nobody is told apart by the one
// thing it cannot choose: without the address, any such caller could use
// or end another's sessions, or push them out past the cap. The port is
// left out, since a client's requests come over several connections.
std::string session_owner(const Json& scope) {
  auto text_of = [](const Json& record, const char* key) -> std::optional<std::string> {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Scope keys take priority. The request context is consulted only when neither the key nor the
  // auth mode is present in the scope.
  std::optional<std::string> api_key = text_of(scope, "mcp_api_key");
  std::optional<std::string> auth_mode = text_of(scope, "mcp_auth_mode");
  if (!api_key && !auth_mode) {
    api_key = corvix::mcp::context::get_current_api_key();
    auth_mode = corvix::mcp::context::get_current_auth_mode();
  }
  // The raw SHA-256 bytes of the key, not the key itself, form the owner name. An empty key counts
  // as no key.
  if (api_key && !api_key->empty()) {
    const auto digest = corvix::support::sha256_raw(*api_key);
    return "key:" + std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  // With no key and no auth mode, the owner is the peer address alone. An unknown address yields
  // the bare "peer:" owner.
  if (!auth_mode) return "peer:" + corvix::http::scope_peer_address(scope).value_or("");
  // The identity is the array [auth_mode, user_id, email], with null for each missing field. For
  // example, mode "m" with user id "u1" and no email gives identity:["m","u1",null].
  Json identity = Json::array();
  identity.push_back(*auth_mode);
  const std::optional<Json> context = corvix::mcp::context::mcp_request_ctx.get();
  for (const auto& [scope_key, context_key] : {std::pair{"mcp_user_id", "user_id"}, std::pair{"mcp_user_email", "email"}}) {
    const auto it = scope.find(scope_key);
    if (it != scope.end()) {
      identity.push_back(*it);
    } else if (context && context->is_object() && context->contains(context_key)) {
      identity.push_back((*context)[context_key]);
    } else {
      identity.push_back(nullptr);
    }
  }
  return "identity:" + corvix::support::dump_compact(identity);
}

// The id is null because these errors are sent before any message id has been read.
Task<void> send_rpc_error(Send send, int status, int code, const std::string& message) {
  Json body = error_response(nullptr, code, message);
  co_await corvix::http::send_json(std::move(send), status, std::move(body));
}

}  // namespace

Task<void> McpServer::Impl::handle_http(Scope scope, Receive receive, Send send) {
  auto self = shared_from_this();
  // Scopes that are not plain HTTP, such as lifespan or websocket, are ignored without any reply.
  if (corvix::http::scope_text(*scope, "type") != "http") co_return;
  const std::string method = corvix::http::scope_text(*scope, "method");
  const std::optional<std::string> session_header = corvix::http::scope_header(*scope, "mcp-session-id");

  // There is no server-to-client event stream, so GET is refused with 405 and an Allow header
  // listing POST and DELETE.
  if (method == "GET") {
    HeaderPairs headers{{"content-type", "application/json"}, {"allow", "POST, DELETE"}};
    co_await corvix::http::send_response(send, 405, std::move(headers), R"({"error": "Method Not Allowed"})");
    co_return;
  }
  if (method == "DELETE") {
    // DELETE ends a session only when sessions are enabled, the header is present, and the session
    // belongs to the requester's owner. An unknown or foreign id gets the same 404.
    if (!options.sessions) {
      co_await send_rpc_error(send, 405, -32000, "Method not allowed: sessions are not used");
    } else if (!session_header) {
      co_await send_rpc_error(send, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
    } else if (!end_session(*session_header, session_owner(*scope))) {
      co_await send_rpc_error(send, 404, -32001, "Session not found");
    } else {
      HeaderPairs none;
      co_await corvix::http::send_response(send, 200, std::move(none), std::string());
    }
    co_return;
  }
  if (method != "POST") {
    HeaderPairs headers{{"content-type", "application/json"}, {"allow", "GET, POST, DELETE"}};
    co_await corvix::http::send_response(send, 405, std::move(headers), R"({"error": "Method Not Allowed"})");
    co_return;
  }

  const std::string accept = corvix::http::scope_header(*scope, "accept").value_or("*/*");
  const bool json_ok = accepts(accept, "application/json") || accepts(accept, "*/*");
  const bool sse_ok = accepts(accept, "text/event-stream");
  if (!json_ok && !sse_ok) {
    co_await send_rpc_error(send, 406, -32000, "Not Acceptable: Client must accept application/json or text/event-stream");
    co_return;
  }
  const std::string content_type = corvix::http::scope_header(*scope, "content-type").value_or("");
  if (!accepts(content_type, "application/json")) {
    co_await send_rpc_error(send, 415, -32000, "Unsupported Media Type: Content-Type must be application/json");
    co_return;
  }
  // An absent version header is accepted. A header that is present must name a supported version
  // exactly.
  const std::optional<std::string> version_header = corvix::http::scope_header(*scope, "mcp-protocol-version");
  if (version_header) {
    bool known = false;
    for (const std::string& v : SUPPORTED_PROTOCOL_VERSIONS) known = known || v == *version_header;
    if (!known) {
      co_await send_rpc_error(send, 400, -32000, "Bad Request: Unsupported protocol version " + *version_header);
      co_return;
    }
  }

  // The body is gathered until a part says no more body follows, or until a message that is not
  // http.request arrives, such as a disconnect.
  std::string body;
  for (;;) {
    corvix::http::Message part = co_await receive();
    if (part.type != "http.request") break;
    body += part.body;
    if (!part.more_body) break;
  }
  std::optional<Json> parsed = parse_message(body);
  if (!parsed) {
    co_await send_rpc_error(send, 400, PARSE_ERROR, "Parse error");
    co_return;
  }
  Json payload = std::move(*parsed);
  // A top-level array is a batch, and its items are handled one by one in order. An empty array is
  // rejected just below with INVALID_REQUEST.
  const bool batch = payload.is_array();
  std::vector<Json> messages;
  if (batch) {
    for (auto& item : payload) messages.push_back(std::move(item));
  } else {
    messages.push_back(std::move(payload));
  }
  if (messages.empty()) {
    co_await send_rpc_error(send, 400, INVALID_REQUEST, "Invalid Request");
    co_return;
  }
  // One pass over the messages decides the session rule and the reply shape before any message is
  // handled.
  bool initializing = false;
  bool has_request = false;
  bool has_invalid = false;
  for (const Json& m : messages) {
    const MessageKind kind = message_kind(m);
    if (kind == MessageKind::kRequest && m["method"] == "initialize") initializing = true;
    has_request = has_request || kind == MessageKind::kRequest;
    has_invalid = has_invalid || kind == MessageKind::kInvalid;
  }

  std::optional<std::string> session_id;
  // An initialize request must arrive alone and opens a new session. Any other POST must name a
  // session that the same owner opened, otherwise it gets 400 or 404 before any message is
  // handled.
  if (options.sessions) {
    if (initializing) {
      if (messages.size() > 1) {
        co_await send_rpc_error(send, 400, INVALID_REQUEST, "Invalid Request: initialize must be sent alone");
        co_return;
      }
      session_id = open_session(session_owner(*scope));
    } else if (!session_header) {
      co_await send_rpc_error(send, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
      co_return;
    } else if (!owns_session(*session_header, session_owner(*scope))) {
      co_await send_rpc_error(send, 404, -32001, "Session not found");
      co_return;
    } else {
      session_id = *session_header;
    }
  }

  HeaderPairs headers;
  if (session_id) headers.emplace_back("mcp-session-id", *session_id);
  // Notifications and responses only: each is still handled in order, and the reply is 202 with an
  // empty body plus the session header if there is one.
  if (!has_request && !has_invalid) {
    for (Json& m : messages) co_await handle(std::move(m), scope, session_id);
    co_await corvix::http::send_response(send, 202, std::move(headers), "");
    co_return;
  }
  // Every request yields exactly one answer, so a single non-batch request leaves answers[0] set.
  Json answers = Json::array();
  for (Json& m : messages) {
    std::optional<Json> answer = co_await handle(std::move(m), scope, session_id);
    if (answer) answers.push_back(std::move(*answer));
  }
  // With no request but at least one invalid message, answers holds only Invalid Request errors,
  // sent with status 400.
  if (!has_request) {
    // Nothing here could be handled: the errors of the invalid messages.
    headers.insert(headers.begin(), {"content-type", "application/json"});
    std::string text = corvix::support::dump_compact(batch ? answers : answers[0]);
    co_await corvix::http::send_response(send, 400, std::move(headers), std::move(text));
    co_return;
  }
  // JSON is preferred whenever the client accepts it. Event-stream framing is used only when
  // text/event-stream is the only acceptable type.
  if (json_ok) {
    headers.insert(headers.begin(), {"content-type", "application/json"});
    std::string text = corvix::support::dump_compact(batch ? answers : answers[0]);
    co_await corvix::http::send_response(send, 200, std::move(headers), std::move(text));
  } else {
    // Each answer becomes one "message" event, and the whole stream is sent as a single response
    // body.
    headers.insert(headers.begin(), {"cache-control", "no-cache"});
    headers.insert(headers.begin(), {"content-type", "text/event-stream"});
    std::string text;
    for (const Json& answer : answers) text += "event: message\ndata: " + corvix::support::dump_compact(answer) + "\n\n";
    co_await corvix::http::send_response(send, 200, std::move(headers), std::move(text));
  }
}

corvix::http::App McpServer::http_app() {
  auto impl = impl_;
  // The returned app holds its own Impl pointer, so it keeps serving after the McpServer is gone.
  return [impl](Scope scope, Receive receive, Send send) {
    return impl->handle_http(std::move(scope), std::move(receive), std::move(send));
  };
}

// ---- stdio

namespace {

// Writes whole lines to a descriptor in the order given; a pipe or terminal
// is written asynchronously, anything else (a regular file) directly.
class LineWriter : public std::enable_shared_from_this<LineWriter> {
 public:
  // The descriptor is duplicated so that stream_, which owns its descriptor, closes only the copy.
  // If assign fails, the copy is closed and async_ stays false, so writes use blocking ::write on
  // fd_.
  LineWriter(corvix::support::runtime::Executor executor, int fd) : fd_(fd), stream_(executor) {
    boost::system::error_code ec;
    const int copy = ::dup(fd);
    if (copy >= 0) {
      stream_.assign(copy, ec);
      if (ec) ::close(copy);
      async_ = !ec;
    }
  }

  // Queues `line`; the first caller drains the queue.
  Task<void> write(std::string line) {
    auto self = shared_from_this();
    pending_.push_back(std::move(line));
    // Only one drain runs at a time. A caller arriving during a drain returns once its line is
    // queued, before it is written, and the running drain writes it in order.
    if (writing_) co_return;
    writing_ = true;
    while (!pending_.empty()) {
      std::string next = std::move(pending_.front());
      pending_.pop_front();
      if (async_) {
        // On a write error the rest of the queue is dropped and broken_ is set.
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(next), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
          broken_ = true;
          pending_.clear();
        }
      } else {
        std::size_t done = 0;
        while (done < next.size()) {
          const ssize_t n = ::write(fd_, next.data() + done, next.size() - done);
          // An EINTR retry repeats the same offset. A short write advances done, so the loop
          // continues until the whole line is out.
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            broken_ = true;
            pending_.clear();
            break;
          }
          done += static_cast<std::size_t>(n);
        }
      }
    }
    writing_ = false;
  }
  bool broken() const { return broken_; }

 private:
  int fd_;
  asio::posix::stream_descriptor stream_;
  bool async_ = false;
  bool writing_ = false;
  bool broken_ = false;
  std::deque<std::string> pending_;
};

using MessageHandler = std::function<Task<std::optional<Json>>(Json message)>;

// Parse failures and empty arrays get a null-id error. A batch answer is written only if some item
// produced one, so a batch of notifications writes nothing. Each answer is one compact JSON line.
Task<void> answer_line(MessageHandler handle, std::shared_ptr<LineWriter> writer, std::string line) {
  std::optional<Json> answer;
  std::optional<Json> parsed = parse_message(line);
  Json message = parsed ? std::move(*parsed) : Json();
  if (!parsed) {
    answer = error_response(nullptr, PARSE_ERROR, "Parse error");
  } else if (message.is_array() && message.empty()) {
    answer = error_response(nullptr, INVALID_REQUEST, "Invalid Request");
  } else if (message.is_array()) {
    Json answers = Json::array();
    for (Json& m : message) {
      std::optional<Json> one = co_await handle(std::move(m));
      if (one) answers.push_back(std::move(*one));
    }
    if (!answers.empty()) answer = std::move(answers);
  } else {
    answer = co_await handle(std::move(message));
  }
  if (!answer) co_return;
  std::string text = corvix::support::dump_compact(*answer) + "\n";
  co_await writer->write(std::move(text));
}

// The limit is named in the message so the client can tell a dropped line from a malformed one.
Task<void> answer_too_long(std::shared_ptr<LineWriter> writer, std::size_t limit) {
  Json answer = error_response(nullptr, PARSE_ERROR, "Parse error: line longer than " + std::to_string(limit) + " bytes");
  std::string text = corvix::support::dump_compact(answer) + "\n";
  co_await writer->write(std::move(text));
}

}  // namespace

Task<void> McpServer::serve_stdio(int in_fd, int out_fd) {
  auto impl = impl_;
  const auto executor = co_await asio::this_coro::executor;
  auto writer = std::make_shared<LineWriter>(executor, out_fd);
  // stdio messages carry no scope and no session id, so session checks and scope-based owners do
  // not apply here.
  MessageHandler handle = [impl](Json message) { return impl->handle(std::move(message), nullptr, std::nullopt); };

  asio::posix::stream_descriptor input(executor);
  bool async_input = false;
  {
    // Same duplicate-and-assign pattern as LineWriter. If assign fails, reads fall back to
    // blocking ::read run through run_blocking.
    const int copy = ::dup(in_fd);
    boost::system::error_code ec;
    if (copy >= 0) {
      input.assign(copy, ec);
      if (ec) ::close(copy);
      async_input = !ec;
    }
  }

  // Each line runs as its own spawned task, so answers are written in the order they finish, not
  // the order the lines arrived.
  std::unordered_map<std::uint64_t, TaskHandle<void>> in_flight;
  std::uint64_t next = 0;
  auto start = [&](Task<void> work) {
    // Drop handles of answers already written, so a long session keeps few.
    for (auto it = in_flight.begin(); it != in_flight.end();) it = it->second.done() ? in_flight.erase(it) : std::next(it);
    in_flight.emplace(next++, corvix::support::runtime::spawn(std::move(work)));
  };
  // Lines are trimmed, and blank lines are skipped without any answer.
  auto start_line = [&](std::string_view text) {
    std::string line = corvix::support::trim(text);
    if (!line.empty()) start(answer_line(handle, writer, std::move(line)));
  };
  // The line being gathered: each byte read is searched for the line end
  // once, and no more than the limit is ever held.
  const std::size_t limit = impl->options.max_stdio_line_bytes;
  // Holds the current line's bytes up to the limit. Its contents carry across reads until a
  // newline arrives.
  std::string buffer;
  bool skipping = false;  // past the limit: the rest of the line is dropped
  std::exception_ptr failure;
  // Any exception, including cancellation, is caught here and stored, so the in-flight tasks are
  // always cancelled and joined before it is rethrown.
  try {
    std::vector<char> chunk(16384);
    for (;;) {
      // A cancel (Ctrl-C) that came while no read was under way, the last
      // one done and waiting to resume this task, cancelled nothing: it is
      // found here, or the server would read on until the input stopped.
      co_await corvix::support::runtime::throw_if_cancelled();
      std::size_t got = 0;
      if (async_input) {
        auto [ec, n] = co_await input.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          co_await corvix::support::runtime::throw_if_cancelled();
          if (ec != asio::error::eof) mcp_log().warning("stdio input failed: %s", ec.message());
          break;
        }
        got = n;
      } else {
        auto read_some = [in_fd, &chunk]() -> ssize_t {
          for (;;) {
            const ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            return n;
          }
        };
        const ssize_t n = co_await corvix::support::runtime::run_blocking(read_some);
        if (n <= 0) break;
        got = static_cast<std::size_t>(n);
      }
      // Example with limit 10: a 15-byte line arriving in one read overflows, so an error answer
      // is started and skipping is set. Its newline then ends the line without dispatching it, and
      // skipping is reset for the next line.
      for (std::string_view piece(chunk.data(), got); !piece.empty();) {
        const std::size_t end = piece.find('\n');
        const std::string_view part = piece.substr(0, end);
        piece.remove_prefix(end == std::string_view::npos ? piece.size() : end + 1);
        // The check uses the combined size, so a line spread over several reads is caught as soon
        // as the parts together exceed the limit.
        if (!skipping && buffer.size() + part.size() > limit) {
          start(answer_too_long(writer, limit));
          buffer = std::string();
          skipping = true;
        }
        if (!skipping) buffer.append(part);
        // A chunk ending without a newline leaves its tail in buffer for the next read.
        if (end == std::string_view::npos) break;
        if (!skipping) start_line(buffer);
        buffer.clear();
        skipping = false;
      }
    }
    // At end of input, a final line without a trailing newline is still answered unless it
    // overflowed.
    if (!skipping) start_line(buffer);
    // All in-flight answers are awaited before returning. A failure in one is only logged, but
    // cancellation aborts the wait.
    for (auto& [id, handle] : in_flight) {
      try {
        co_await handle.join();
      } catch (const corvix::support::runtime::Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        mcp_log().error("stdio request failed: %s", e.what());
      }
    }
    in_flight.clear();
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached with tasks left only when the main loop threw. They are cancelled and joined, ignoring
  // their errors, before the input copy is closed.
  for (auto& [id, handle] : in_flight) handle.cancel();
  for (auto& [id, handle] : in_flight) {
    try {
      co_await handle.join();
    } catch (...) {
    }
  }
  boost::system::error_code ignored;
  if (async_input) input.close(ignored);
  // The stored exception is rethrown only after this cleanup, so the caller sees the original
  // failure or cancellation.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvix::mcp::server
