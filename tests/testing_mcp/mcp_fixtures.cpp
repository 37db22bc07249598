/*
 * Test harnesses for an HTTP server. ServedApp runs an HttpServer on an event loop of its own.
 * http_request builds request text, raw_exchange sends it over a fresh loopback socket and reads
 * until close, and parse_raw_response splits the bytes into status, headers and body.
 * McpHttpClient layers JSON-RPC on raw_exchange and carries the session id from initialize into
 * every later post. FakeBackend's httplib handler records each request under a mutex and may block
 * on a condition variable, while LogCapture swaps in a log sink and restores the previous one when
 * destroyed.
 */
#include "testing_mcp/mcp_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/text.h"

namespace corvix::testing {

using corvix::support::ascii_lower;

// The server listens before its serve task is spawned on the loop, and the task handle is kept so
// the destructor can wait for it.
ServedApp::ServedApp(corvix::http::App app, corvix::http::HttpServerOptions options)
    : loop_(std::make_unique<corvix::support::runtime::EventLoop>()),
      server_(std::make_unique<corvix::http::HttpServer>(std::move(app), std::move(options))) {
  server_->listen(loop_->executor());
  serving_ = loop_->spawn(server_->serve());
}

// Stops the server so the serve task can end, then waits for it while discarding any exception it
// ends with, since a destructor must not throw. Only then is the loop released, and the remaining
// members are destroyed after that.
ServedApp::~ServedApp() {
  server_->stop();
  try {
    serving_->wait();
  } catch (...) {
  }
  loop_.reset();
}

std::string ServedApp::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

// Only the stored name is lower-cased, so callers must pass the name already in lower case. When a
// header is repeated, the first match wins.
std::optional<std::string> RawResponse::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (ascii_lower(name) == lower_name) return value;
  }
  return std::nullopt;
}

RawResponse parse_raw_response(const std::string& raw) {
  RawResponse response;
  response.raw = raw;
  // The head ends at the first blank line; without one the response is incomplete and parsing
  // stops with an exception.
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no complete response head in: " + raw);
  const std::string head = raw.substr(0, end);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // The code is the three characters after the nine of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found"
  // gives 404. A shorter or non-numeric status line makes substr or stoi throw.
  response.status = std::stoi(status_line.substr(9, 3));
  // Each pass reads the line after the previous CRLF. The last header has no CRLF inside `head`,
  // so npos takes the rest of it. Lines without a colon are skipped.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    response.headers.emplace_back(line.substr(0, colon), corvix::support::trim(line.substr(colon + 1)));
  }
  std::string rest = raw.substr(end + 4);
  // Chunked framing takes precedence over Content-Length; with neither, the body is everything
  // after the head.
  if (ascii_lower(response.header("transfer-encoding").value_or("")) == "chunked") {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t size_end = rest.find("\r\n", pos);
      if (size_end == std::string::npos) throw std::runtime_error("truncated chunked body");
      // Each chunk is a hex size line, the data and a CRLF, so "5\r\nhello\r\n0\r\n\r\n" appends
      // "hello" and stops at the zero size. stoul stops at the first non-hex character, so
      // anything after the size digits is ignored, and trailers are never read.
      const std::size_t size = std::stoul(rest.substr(pos, size_end - pos), nullptr, 16);
      if (size == 0) break;
      response.body += rest.substr(size_end + 2, size);
      pos = size_end + 2 + size + 2;
    }
  } else if (const auto length = response.header("content-length")) {
    // Content-Length drops any bytes after the body, and a shorter stream simply leaves a shorter
    // body.
    response.body = rest.substr(0, std::stoul(*length));
  } else {
    response.body = rest;
  }
  return response;
}

// Opens a blocking IPv4 socket; on connect failure the descriptor is closed before throwing so it
// does not leak.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

RawResponse raw_exchange(int port, const std::string& given) {
  std::string request = given;
  const std::string host_line = "\r\nHost: 127.0.0.1\r\n";
  if (const std::size_t at = request.find(host_line); at != std::string::npos && at < request.find("\r\n\r\n")) {
    request.insert(at + host_line.size() - 2, ":" + std::to_string(port));
  }
  const int fd = connect_loopback(port);
  // The 20-second receive timeout stops a server that never closes from hanging the test. recv
  // then fails and whatever arrived is parsed.
  timeval timeout{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE.
    // A failed send stops sending, but any answer that did arrive is still read.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[8192];
  // Reads until end of stream, an error or the timeout, which is why requests must carry
  // Connection: close.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_raw_response(raw);
}

std::string http_request(const std::string& method, const std::string& target, const std::vector<std::string>& header_lines,
                         const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& line : header_lines) out += line + "\r\n";
  // Content-Length is added only for a non-empty body. The caller's header lines come first, and
  // Connection: close always ends the head.
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n" + body;
  return out;
}

McpHttpClient::McpHttpClient(int port, std::vector<std::string> header_lines, std::string path)
    : port_(port), header_lines_(std::move(header_lines)), path_(std::move(path)) {}

// Every post carries the fixed extra lines, a JSON content type and an Accept naming both JSON and
// event streams. The session id is added once initialize has stored one.
RawResponse McpHttpClient::post(const corvix::support::Json& message) {
  std::vector<std::string> lines = header_lines_;
  lines.push_back("Content-Type: application/json");
  lines.push_back("Accept: application/json, text/event-stream");
  if (session_id_) lines.push_back("Mcp-Session-Id: " + *session_id_);
  return raw_exchange(port_, http_request("POST", path_, lines, corvix::support::dump_compact(message)));
}

// Sends initialize with the next id and requires status 200. It stores the answer's session id
// header, which stays empty when absent, then sends the initialized notification, which has no id
// and whose answer is ignored, before returning "result".
corvix::support::Json McpHttpClient::initialize() {
  corvix::support::Json params = {{"protocolVersion", "2025-06-18"},
                                  {"capabilities", corvix::support::Json::object()},
                                  {"clientInfo", {{"name", "test"}, {"version", "1"}}}};
  corvix::support::Json message = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", "initialize"}, {"params", params}};
  const RawResponse answer = post(message);
  if (answer.status != 200) throw std::runtime_error("initialize answered " + std::to_string(answer.status));
  session_id_ = answer.header("mcp-session-id");
  corvix::support::Json notification = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  post(notification);
  return corvix::support::parse_json_text(answer.body).at("result");
}

// Ids count up from 1 per client and are shared with initialize. A non-200 status throws with the
// body attached, while a 200 whose body is not JSON fails in the parser.
corvix::support::Json McpHttpClient::request(const std::string& method, corvix::support::Json params) {
  corvix::support::Json message = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}};
  const RawResponse answer = post(message);
  if (answer.status != 200) throw std::runtime_error(method + " answered " + std::to_string(answer.status) + ": " + answer.body);
  return corvix::support::parse_json_text(answer.body);
}

corvix::support::Json McpHttpClient::call_tool(const std::string& name, corvix::support::Json arguments) {
  corvix::support::Json params = {{"name", name}, {"arguments", arguments}};
  return request("tools/call", params).at("result");
}

std::vector<std::string> McpHttpClient::tool_names() {
  std::vector<std::string> names;
  const corvix::support::Json answer = request("tools/list");
  for (const auto& tool : answer.at("result").at("tools")) names.push_back(tool.at("name").get<std::string>());
  return names;
}

FakeBackend::FakeBackend() {
  // The count rises before the lock is taken, so requests() includes requests that are still
  // hanging. Path, params and lower-cased headers replace those of the previous request. The
  // answer is read only after the wait, so reply() called during a hang still applies. An answer
  // set for the request's api_key overrides the general status and body.
  server_.http().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    ++requests_;
    std::unique_lock lock(mutex_);
    path_ = request.path;
    params_.clear();
    for (const auto& [name, value] : request.params) params_[name] = value;
    headers_.clear();
    for (const auto& [name, value] : request.headers) headers_[ascii_lower(name)] = value;
    released_.wait(lock, [this] { return !hanging_ || closing_; });
    const auto keyed = by_key_.find(request.get_param_value("api_key"));
    const auto& [status, body] = keyed != by_key_.end() ? keyed->second : std::pair<int, std::string>(status_, body_);
    response.status = status;
    response.set_content(body, "application/json");
  });
  server_.start();
}

// Only releases hanging handlers. server_, declared last, is destroyed after this body runs, and
// before the state its handlers use.
FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  released_.notify_all();
}

std::string FakeBackend::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
}

void FakeBackend::reply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

void FakeBackend::reply_for_key(const std::string& key, int status, std::string body) {
  std::lock_guard lock(mutex_);
  by_key_[key] = {status, std::move(body)};
}

// Notifies after unlocking so waiting handlers re-check hanging_; clearing the flag lets every
// held request answer.
void FakeBackend::hang(bool on) {
  {
    std::lock_guard lock(mutex_);
    hanging_ = on;
  }
  released_.notify_all();
}

std::map<std::string, std::string> FakeBackend::last_params() const {
  std::lock_guard lock(mutex_);
  return params_;
}

std::string FakeBackend::last_path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::map<std::string, std::string> FakeBackend::last_headers() const {
  std::lock_guard lock(mutex_);
  return headers_;
}

LogCapture::LogCapture() {
  previous_ = corvix::support::set_log_sink([this](const corvix::support::LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(CapturedLog{std::string(record.logger), record.level, std::string(record.message)});
  });
}

// Restoring the previous sink ends the capture. The installed lambda captures this, so it must not
// outlive the object.
LogCapture::~LogCapture() { corvix::support::set_log_sink(std::move(previous_)); }

std::vector<CapturedLog> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages(const std::string& logger, corvix::support::LogLevel level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& record : records_) {
    if (record.logger == logger && record.level == level) out.push_back(record.message);
  }
  return out;
}

bool LogCapture::any_contains(const std::string& text) const {
  std::lock_guard lock(mutex_);
  for (const auto& record : records_) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvix::testing
