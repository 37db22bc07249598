// Fixtures for the tests of the HTTP server interface, the MCP framework
// and the MCP access control: an application served on a loopback port,
// raw HTTP exchanges over sockets, a programmable fake of the Marlo back
// end, and a capture of log records.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvix/http/server.h"
#include "corvix/support/log.h"
#include "corvix/support/runtime/event_loop.h"
#include "testing/loopback_server.h"

namespace corvix::testing {

// `app` served by an HttpServer on 127.0.0.1 (ephemeral port) on a loop of
// its own; stopped, connections and all, when the object goes.
class ServedApp {
 public:
  explicit ServedApp(corvix::http::App app, corvix::http::HttpServerOptions options = {});
  ~ServedApp();
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  int port() const { return server_->port(); }
  corvix::http::HttpServerStats stats() const { return server_->stats(); }
  std::size_t max_connections() const { return server_->max_connections(); }
  std::string url(const std::string& path) const;
  corvix::support::runtime::EventLoop& loop() { return *loop_; }

 private:
  std::unique_ptr<corvix::support::runtime::EventLoop> loop_;
  std::unique_ptr<corvix::http::HttpServer> server_;
  std::optional<corvix::support::runtime::TaskHandle<void>> serving_;
};

struct RawResponse {
  std::string raw;  // every byte received
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;  // de-chunked
  std::optional<std::string> header(const std::string& lower_name) const;
};

// Parses one response from `raw` (status line, headers, a body delimited by
// content-length, chunks or the end). Throws std::runtime_error.
RawResponse parse_raw_response(const std::string& raw);

// A socket connected to 127.0.0.1:`port` (the caller closes it). Throws
// std::runtime_error.
int connect_loopback(int port);

// Connects to 127.0.0.1:`port`, sends `request` as given and reads until
// the server closes (so send "Connection: close"). The Host line that
// http_request writes gains the port, as a client's would. Throws on
// socket errors.
RawResponse raw_exchange(int port, const std::string& request);

// "METHOD target HTTP/1.1" with Host, the extra header lines, Connection:
// close and, when `body` is non-empty, Content-Length.
std::string http_request(const std::string& method, const std::string& target,
                         const std::vector<std::string>& header_lines = {}, const std::string& body = "");

// An MCP client over raw HTTP for tests: JSON answers, the session id of
// "initialize" sent on every later request.
class McpHttpClient {
 public:
  McpHttpClient(int port, std::vector<std::string> header_lines, std::string path = "/mcp");
  // POSTs `message` as it is; the raw answer.
  RawResponse post(const corvix::support::Json& message);
  // Initializes the session; the answer's "result" (throws when refused).
  corvix::support::Json initialize();
  // A request with the next id; the whole JSON-RPC answer.
  corvix::support::Json request(const std::string& method, corvix::support::Json params = corvix::support::Json::object());
  // "tools/call" of `name`; the call's result.
  corvix::support::Json call_tool(const std::string& name,
                                  corvix::support::Json arguments = corvix::support::Json::object());
  // The tool names "tools/list" returns, in order.
  std::vector<std::string> tool_names();
  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  int port_;
  std::vector<std::string> header_lines_;
  std::string path_;
  std::optional<std::string> session_id_;
  int next_id_ = 1;
};

// A fake of the Marlo back end on loopback: answers every GET with the
// programmed status and body, counts requests, remembers the last one's
// query parameters and headers, and can hang until released.
class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  std::string url(const std::string& path) const;
  void reply(int status, std::string body);
  // The answer for requests whose query parameter api_key is `key`.
  void reply_for_key(const std::string& key, int status, std::string body);
  // While set, requests wait (without answering) until cleared or the
  // fake is destroyed.
  void hang(bool on);
  int requests() const { return requests_; }
  std::map<std::string, std::string> last_params() const;
  std::string last_path() const;
  std::map<std::string, std::string> last_headers() const;  // names lower-cased

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hanging_ = false;
  bool closing_ = false;
  int status_ = 200;
  std::string body_ = "{}";
  std::map<std::string, std::string> params_;
  std::map<std::string, std::string> headers_;
  std::string path_;
  std::map<std::string, std::pair<int, std::string>> by_key_;
  std::atomic<int> requests_{0};
  LoopbackServer server_;  // last: stopped first, while the state above lives
};

// A log record as captured (the sink's record only lends its texts).
struct CapturedLog {
  std::string logger;
  corvix::support::LogLevel level;
  std::string message;
};

// Collects every log record while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<CapturedLog> records() const;
  // Messages of `logger` at `level`, in order.
  std::vector<std::string> messages(const std::string& logger, corvix::support::LogLevel level) const;
  // True when any message of any record contains `text`.
  bool any_contains(const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLog> records_;
  corvix::support::LogSink previous_;
};

// A monotonic clock the test moves by hand.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const { return now_.load(); }
  void advance(std::chrono::steady_clock::duration by) { now_.store(now_.load() + by); }
  std::function<std::chrono::steady_clock::time_point()> function() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + std::chrono::hours(1)};
};

}  // namespace corvix::testing
