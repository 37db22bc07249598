// The MCP server framework: a registry of tools, the JSON-RPC methods of the
// Model Context Protocol that serve them ("initialize", "ping",
// "tools/list", "tools/call"), middleware hooks around tool listing and tool
// calls, and two transports: streamable HTTP (an application of the HTTP
// server interface, corvix/http/server.h) and stdio (newline-delimited
// JSON-RPC).
//
// Adding a tool: a name, a description, a JSON Schema of its arguments and
// an asynchronous handler that gets the arguments object and returns its
// result. Blocking work inside goes through run_blocking.
//
//   server.add_tool({.name = "echo",
//                    .description = "Returns its text",
//                    .input_schema = {{"type", "object"},
//                                     {"properties", {{"text", {{"type", "string"}}}}},
//                                     {"required", {"text"}}},
//                    .handler = [](Json args) -> Task<Json> { co_return args["text"]; }});
//
// A handler's result becomes the call's content: a text result as it is,
// any other JSON value as its JSON text (an object also as
// structuredContent); a result that is already an object with "content" is
// passed on unchanged. A handler refuses with ToolError (the client sees a
// failed call with that text); any other exception also becomes a failed
// call, "Error executing tool <name>: <what>". A call of a tool the registry
// does not hold is the JSON-RPC error -32602 "Unknown tool: <name>" (a hook
// in front may refuse it first, with its own ToolError).
//
// JSON-RPC: a message that is neither a request, a notification nor a
// response (not an object, no "jsonrpc": "2.0", a method that is no text, an
// id that is neither a text nor an integer, no method and no result) is
// answered with the error -32600 (its id when it has a usable one, else
// null); so is an empty batch.
//
// Middlewares run in the order added, each around the next, the tool
// registry innermost; a hook that does not call `call_next` ends the chain.
//
// Serving HTTP: http_app() answers POST (JSON-RPC messages; the answer is
// JSON when the client's Accept allows application/json, else one
// Server-Sent Events stream), GET (405: the server opens no stream of its
// own) and DELETE (ends the session) at whatever path it is mounted.
// A POST holding requests is answered with 200; one holding only messages
// that need no answer (notifications, responses) with 202; one holding
// neither, only invalid messages, with 400 and their errors.
// Sessions (on by default): "initialize" opens one and the answer carries
// its id in Mcp-Session-Id; later requests must carry it (400 without, 404
// when unknown or ended). A session belongs to the caller that opened it:
// the digest of the API key the request was admitted with, else the
// identity admitted without a key (auth mode, user id, e-mail), read from
// the identity keys of the connection scope or the request context
// (corvix/mcp/context.h); a request admitted by nobody belongs to its
// peer's address (the scope's "client"), so keyless callers from one
// address (behind one proxy, say) share their sessions, others do not.
// Another caller presenting the id gets the 404 of an unknown session.
//
// Serving stdio: one JSON-RPC payload per line; a line longer than
// max_stdio_line_bytes is answered with the parse error -32700 and skipped
// up to its end, never held whole.
//
// Threads: one event loop; the server object must outlive what serves it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvix/http/server.h"
#include "corvix/support/json.h"
#include "corvix/support/runtime/task.h"

namespace corvix::mcp::server {

using corvix::support::Json;
using corvix::support::runtime::Task;

// Protocol revisions this server speaks, newest first. "initialize" answers
// with the client's revision when it is one of these, else the newest.
extern const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS;

// A refusal or failure of a tool call, reported to the client as a failed
// call (isError) with this text.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error of the request itself, raised by the framework or a hook instead
// of a tool result: the client gets the JSON-RPC error answer with this code
// and message.
class JsonRpcError : public std::runtime_error {
 public:
  JsonRpcError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

using ToolHandler = std::function<Task<Json>(Json arguments)>;

struct Tool {
  std::string name;
  std::string description;
  Json input_schema = Json{{"type", "object"}};
  ToolHandler handler;
};

// What a hook is given: the message being handled and where it came from.
struct MiddlewareContext {
  std::string method;  // "tools/list" or "tools/call"
  // The request's params: for "tools/call" {"name": ..., "arguments": ...}.
  Json message = Json::object();
  // The HTTP connection scope of the request carrying the message; null
  // over stdio.
  std::shared_ptr<Json> scope;
  std::optional<std::string> session_id;

  // The called tool's name ("" when the message names none).
  std::string tool_name() const;
};

using CallNext = std::function<Task<Json>(MiddlewareContext& context)>;

class Middleware {
 public:
  virtual ~Middleware() = default;
  // Returns the list of tool descriptions ({"name", "description",
  // "inputSchema"}) to hand upwards. Default: the rest of the chain's.
  virtual Task<Json> on_list_tools(MiddlewareContext& context, CallNext call_next);
  // Returns the call's result. Default: the rest of the chain's.
  virtual Task<Json> on_call_tool(MiddlewareContext& context, CallNext call_next);
};

struct McpServerOptions {
  std::string name = "corvix";
  std::string version = "0.0.0";
  std::optional<std::string> instructions;
  bool sessions = true;
  // Most sessions one caller keeps open; its oldest is ended to make room
  // for its next one. Other callers' sessions are never ended for it.
  std::size_t max_sessions = 10000;
  // Longest line the stdio transport reads, its line end not counted.
  std::size_t max_stdio_line_bytes = 4 * 1024 * 1024;
};

class McpServer {
 public:
  explicit McpServer(McpServerOptions options = {});
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Registers `tool`. Throws std::invalid_argument for an empty or taken
  // name, or a missing handler.
  void add_tool(Tool tool);
  void add_middleware(std::shared_ptr<Middleware> middleware);
  // The names of the registered tools, in registration order.
  std::vector<std::string> tool_names() const;

  // Handles one JSON-RPC message and returns the response, or nullopt for
  // a notification or a response. `scope` and `session_id` reach the hooks.
  Task<std::optional<Json>> handle_message(Json message, std::shared_ptr<Json> scope,
                                           std::optional<std::string> session_id);

  // The streamable HTTP transport.
  corvix::http::App http_app();

  // The stdio transport: reads newline-delimited JSON-RPC from `in_fd` and
  // writes each answer as one line to `out_fd`, handling requests
  // concurrently, until end of input (then waits for the answers still
  // due) or cancellation (then drops them).
  Task<void> serve_stdio(int in_fd, int out_fd);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvix::mcp::server
