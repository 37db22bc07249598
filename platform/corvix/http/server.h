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
// the peer) and "server" ([address, port] of the listener; [path, null]
// for a Unix-socket listener, which has no "client"). A TCP connection
// whose peer address cannot be read (the client reset it at once) is
// closed unserved, so a TCP request always names its peer; this server has
// no Unix-socket listener. JSON strings in the scope hold the raw bytes:
// they need not be valid UTF-8, so never write the scope out as JSON text.
//
// The application is called as soon as the request's head has been read;
// the body stays unread until the application asks for it. So an
// application that refuses a request (a missing key) costs neither the
// time nor the memory of a body; a client that sent "Expect: 100-continue"
// is told to go on only when the body is asked for; and the connection of a
// request whose body nobody read is closed after the answer (unless the
// body had already arrived whole), its remaining input read and dropped
// for at most `linger_timeout` so that the answer is not lost to a reset.
//
// Messages: the first call of `receive` reads the body and yields
// {"http.request", body, more_body=false}, the whole body; a body larger
// than `max_body_bytes` or malformed makes it throw RequestBodyError, a
// client gone meanwhile ClientDisconnect. A later call waits until the
// peer resets the connection and then yields "http.disconnect" (at once
// when the application has already returned; never when the peer has sent
// a pipelined request meanwhile). The end of the peer's input after a
// complete request is no departure: a client may half-close its side and
// still read the answer; a client that closed its socket is noticed when
// writing to it fails. Awaiting a departure alongside the handling is how
// an application notices that nobody waits for its answer any more. `send` takes
// "http.response.start" (status, headers as lower-case name/value pairs),
// then one or more "http.response.body" (body, more_body), the last with
// more_body false. A message out of that order makes `send` throw
// UnexpectedMessage; a peer that has gone away makes it throw
// ClientDisconnect.
//
// The server adds no header of its own except the framing (and
// "connection: close" when it will close the connection): a response
// whose headers carry no content-length goes out chunked (or, to an
// HTTP/1.0 client, delimited by closing the connection). An application
// that throws before starting its response gets a plain 500 answer; one
// that throws after has its connection closed; either way the server goes
// on serving. One that returns without an answer once its client has
// left (while the body was read, or seen by a later receive) gets nothing
// written and no log line. Around each application call the server sets
// the MCP request scope and request headers of corvix/mcp/context.h.
//
// Several applications share one server through Mounts (below):
//
//   Mounts mounts;
//   mounts.mount("/mcp", guarded_mcp_app);    // the MCP endpoint
//   mounts.mount("/api/v1", rest_app);         // beside it
//   HttpServer server(mounts.app(), {.host = "127.0.0.1", .port = 8765});
//
// Resources a client can hold are bounded: the open connections by
// `max_connections` (at the cap, when another connection comes, or when
// the process runs out of descriptors, the connection idle longest, waiting
// for a request, for more of a body asked for, or lingering after one, is
// closed to make room; when none is idle, new connections wait in the
// listen queue), the request head by `max_header_bytes` and
// `idle_timeout`, the body by `max_body_bytes` and, once asked for,
// `idle_timeout`. What a connection reads into goes back to the system when
// the connection ends. A failing accept is retried after a pause that grows
// to a second, and logged at most once a second.
//
// Requests refused for their framing are answered 400 and their
// connection closed: a Transfer-Encoding whose last coding is not chunked,
// an HTTP/1.1 request without Host, a request with two. After any answer
// that refuses a request (400, 401, 403, 404, 405, 413, 431) the connection
// ends, what the client sent after it unread.
//
// Threads: everything runs on one event loop; an application runs as part
// of its connection's task, so task-local values it sets stay with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The request body cannot be taken: larger than the server accepts (413)
// or not framed as HTTP requires (400). Raised by `receive`; the server
// answers with `status()` when the application lets it through before
// starting its response, and closes the connection.
class RequestBodyError : public std::runtime_error {
 public:
  RequestBodyError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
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

// The peer's address as the scope's "client" names it ("127.0.0.1",
// "::1"); nullopt when it names none.
std::optional<std::string> scope_peer_address(const Json& scope);
// True when the request came through a Unix-socket listener: "server" is
// [path, null] and there is no "client".
bool scope_from_unix_socket(const Json& scope);
// True when the peer is on this machine: a loopback address, or a
// Unix-socket listener. A scope that names no peer is not.
bool scope_peer_is_local(const Json& scope);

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

// The peer of an accepted connection.
struct PeerAddress {
  std::string address;  // "127.0.0.1", "::1"
  int port = 0;
};
// Reads the peer of the connected socket `fd`; nullopt when it cannot be
// read. The default asks the system (getpeername); tests put peers that a
// loopback test cannot be.
using PeerReader = std::function<std::optional<PeerAddress>(int fd)>;

// The default cap of open connections under a descriptor limit: three
// quarters of it, keeping at least 64 (at most half the limit) for what the
// server opens itself (files, connections to the services it calls).
std::size_t default_max_connections(std::uint64_t descriptor_limit);

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port, see HttpServer::port()
  // Larger request bodies are answered 413 and the connection closed.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  // A request head (request line and header fields) larger than this is
  // answered 431 and the connection closed (as Node's HTTP server does).
  std::size_t max_header_bytes = 16 * 1024;
  // A connection idle (or sending its request headers) this long is closed;
  // so is one that takes this long to send a body asked for.
  std::chrono::milliseconds idle_timeout{60000};
  // Writing one response piece to a peer that does not read is given up
  // after this long (the peer counts as gone).
  std::chrono::milliseconds write_timeout{30000};
  // Most connections open at once; 0: default_max_connections of the
  // process's descriptor limit when listen() runs.
  std::size_t max_connections = 0;
  // How long input is read and dropped before closing a connection whose
  // request was not read whole.
  std::chrono::milliseconds linger_timeout{2000};
  // Null: the system's.
  PeerReader peer_reader;
};

// Connection counts of a server since it started.
struct HttpServerStats {
  std::size_t accepted = 0;   // connections accepted
  std::size_t open = 0;       // open now
  std::size_t most_open = 0;  // most open at once
  std::size_t unnamed = 0;    // closed unserved: the peer address could not be read
  std::size_t evicted = 0;    // idle ones closed to make room for new ones
  std::size_t accept_failures = 0;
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
  // The cap of open connections in force. REQUIRES: listen() returned.
  std::size_t max_connections() const;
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
