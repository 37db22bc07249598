// The HTTP server interface of the asynchronous parts, and a server that
// speaks it over HTTP/1.1 (Boost.Beast) on the runtime's event loop.
//
// An application is a coroutine called once per HTTP request with three
// things:
// - the connection scope: a JSON object describing the request, shared so
//   that what a middleware writes into it is seen by the application it
//   wraps (and by corvix::mcp::context::get_scope_from_mcp_request_ctx);
// - `receive`, which yields the request body;
// - `send`, which takes the response, one message per call.
//
//   Task<void> hello(Scope scope, Receive receive, Send send) {
//     co_await send_response(send, 200, {{"content-type", "text/plain"}}, "hello");
//   }
//
// Scope members: "type" ("http"), "http_version" ("1.0" or "1.1"),
// "method" (upper case as sent), "scheme" ("http"), "path" (percent-decoded),
// "raw_path" (as sent), "query_string" (the raw bytes after "?", as a JSON
// string), "root_path" (""), "headers" (a list of [name, value] pairs,
// names lower-cased, in the order received), "client" ([address, port] of
// the peer; absent for a Unix-socket peer) and "server" ([address, port]).
// JSON strings in the scope hold the raw bytes: they need not be valid
// UTF-8, so never write the scope out as JSON text.
//
// Messages: `receive` yields {"http.request", body, more_body=false} once,
// the whole body; a later call waits until the peer closes or resets the
// connection and then yields "http.disconnect" (at once when the
// application has already returned; never when the peer has sent a
// pipelined request meanwhile). Awaiting it alongside the handling is how
// an application notices that nobody waits for its answer any more. `send` takes
// "http.response.start" (status, headers as lower-case name/value pairs),
// then one or more "http.response.body" (body, more_body), the last with
// more_body false. A message out of that order makes `send` throw
// UnexpectedMessage; a peer that has gone away makes it throw
// ClientDisconnect.
//
// The server adds no header of its own except the framing: a response
// whose headers carry no content-length goes out chunked (or, to an
// HTTP/1.0 client, delimited by closing the connection). An application
// that throws before starting its response gets a plain 500 answer; one
// that throws after has its connection closed; either way the server goes
// on serving. Around each application call the server sets the MCP request
// scope and request headers of corvix/mcp/context.h.
//
// Several applications share one server through Mounts (below):
//
//   Mounts mounts;
//   mounts.mount("/mcp", guarded_mcp_app);    // the MCP endpoint
//   mounts.mount("/api/v1", rest_app);         // beside it
//   HttpServer server(mounts.app(), {.host = "127.0.0.1", .port = 8765});
//
// Threads: everything runs on one event loop; an application runs as part
// of its connection's task, so task-local values it sets stay with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvix/support/json.h"
#include "corvix/support/runtime/task.h"

namespace corvix::http {

using corvix::support::Json;
using corvix::support::runtime::Executor;
using corvix::support::runtime::Task;

using Scope = std::shared_ptr<Json>;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct Message {
  std::string type;  // "http.request", "http.disconnect", "http.response.start", "http.response.body"
  int status = 0;    // response start
  HeaderPairs headers;  // response start
  std::string body;     // request and response body
  bool more_body = false;
};

using Receive = std::function<Task<Message>()>;
using Send = std::function<Task<void>(Message)>;
using App = std::function<Task<void>(Scope, Receive, Send)>;

// The peer has gone away: raised by `send` when the response cannot be
// written any more.
class ClientDisconnect : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `send` was given a message that does not fit the response's state (a
// second start, a body before the start, anything after the last body).
class UnexpectedMessage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Messages, built by name.
Message response_start(int status, HeaderPairs headers);
Message response_body(std::string body, bool more_body = false);

// Sends a whole response: the start with `headers` plus content-length,
// then `body` as the last chunk.
Task<void> send_response(Send send, int status, HeaderPairs headers, std::string body);

// Sends `value` as compact JSON text with content-type application/json.
Task<void> send_json(Send send, int status, Json value, HeaderPairs extra_headers = {});

// The first header named `lower_name` in the scope's "headers", as sent
// (raw bytes); nullopt when there is none.
std::optional<std::string> scope_header(const Json& scope, std::string_view lower_name);

// A text member of the scope ("" when absent or not text).
std::string scope_text(const Json& scope, const char* key);

// Several applications on one server, chosen by path prefix. A prefix
// claims its own path and the paths below it ("/mcp" claims "/mcp" and
// "/mcp/x", not "/mcpx"); the longest claiming prefix wins, and "" claims
// every path. Applications see the full path. What no prefix claims goes
// to the fallback: a JSON 404 unless another is set.
class Mounts {
 public:
  Mounts& mount(std::string prefix, App app);
  Mounts& fallback(App app);
  // An application dispatching over the mounts as they are now.
  App app() const;

 private:
  std::vector<std::pair<std::string, App>> mounts_;
  App fallback_;
};

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port, see HttpServer::port()
  // Larger request bodies are answered 413 and the connection closed.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  std::size_t max_header_bytes = 64 * 1024;
  // A connection idle (or sending its request headers) this long is closed.
  std::chrono::milliseconds idle_timeout{60000};
  // Writing one response piece to a peer that does not read is given up
  // after this long (the peer counts as gone).
  std::chrono::milliseconds write_timeout{30000};
};

// Connection counts of a server since it started.
struct HttpServerStats {
  std::size_t accepted = 0;   // connections accepted
  std::size_t open = 0;       // open now
  std::size_t most_open = 0;  // most open at once
};

class HttpServer {
 public:
  HttpServer(App app, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on the loop behind `executor`. Throws
  // std::system_error when the address cannot be bound.
  void listen(Executor executor);
  // The bound port. REQUIRES: listen() returned.
  int port() const;

  // Accepts connections until stop() or until the awaiting task is
  // cancelled; then closes every connection and returns when they have
  // ended. REQUIRES: listen() returned; awaited from a task of the same loop.
  Task<void> serve();

  // Stops serve(). Safe from any thread; idempotent.
  void stop();

  // Safe from any thread.
  HttpServerStats stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Serves until SIGINT or SIGTERM reaches the process (caught on the loop,
// so the process is not killed), then stops the server and returns the
// signal's number once every connection has ended; 0 when the server
// stopped otherwise (stop()). REQUIRES: listen() returned.
Task<int> serve_until_signal(HttpServer& server);

}  // namespace corvix::http
