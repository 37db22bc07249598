/*
 * A minimal HTTP/1.1 server on raw sockets. The constructor binds the socket and starts one
 * thread, which polls the listening socket and a stop pipe and handles each accepted connection to
 * completion before accepting the next. handle() reads up to the blank line, parses the request
 * line and headers, takes the next scripted reply, reads the body up to Content-Length, records
 * the request, then acts the reply out. Every blocking wait also polls the pipe's read end, so the
 * single byte the destructor writes ends any wait. The pipe is never drained, so every later poll
 * returns at once too.
 */
#include "testing/upload_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvix::testing {
namespace {

// This lowers ASCII letters only; all other bytes pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The value of `param="…"` (or unquoted) in a header value, raw.
std::optional<std::string> parameter(std::string_view value, const std::string& param) {
  // Only text after a ';' is searched, and the name must match exactly, case included, right after
  // any spaces. For `form-data; name="f"; filename="a b.txt"` and "filename", the `name=` segment
  // fails the comparison and `a b.txt` is returned. Searching for "name" never matches inside
  // "filename". An unclosed quote gives nullopt.
  std::size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    if (value.substr(pos, param.size() + 1) != param + "=") continue;
    pos += param.size() + 1;
    if (pos < value.size() && value[pos] == '"') {
      const auto end = value.find('"', pos + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return std::string(value.substr(pos + 1, end - pos - 1));
    }
    const auto end = value.find(';', pos);
    return trim(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a peer that has closed fail with an error instead of raising
    // SIGPIPE in the test process.
    const ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Unlisted statuses get the generic reason "Status".
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == wanted) return v;
  return std::nullopt;
}

std::vector<RecordedPart> RecordedRequest::parts() const {
  std::vector<RecordedPart> parts;
  const auto type = header("Content-Type");
  // rfind with position 0 tests for a prefix, so "Multipart/Form-Data; boundary=x" also qualifies
  // after lowering.
  if (!type || lower(*type).rfind("multipart/form-data", 0) != 0) return parts;
  const auto boundary = parameter(*type, "boundary");
  if (!boundary) return parts;
  const std::string delimiter = "--" + *boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // the closing delimiter
    // This assumes exactly CRLF after each delimiter.
    pos += 2;                                    // CRLF after the delimiter
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    // The content ends before the CRLF that precedes the next delimiter. For "--b\r\nH:
    // v\r\n\r\nabc\r\n--b--", the content is "abc".
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    RecordedPart part;
    part.headers = body.substr(pos, head_end - pos);
    part.content = body.substr(head_end + 4, next - head_end - 4);
    std::size_t line_start = 0;
    // The `<=` also handles a final header line that has no CRLF after it.
    while (line_start <= part.headers.size()) {
      auto line_end = part.headers.find("\r\n", line_start);
      if (line_end == std::string::npos) line_end = part.headers.size();
      const std::string line = part.headers.substr(line_start, line_end - line_start);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = lower(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
          part.name = parameter(value, "name");
          part.filename = parameter(value, "filename");
        } else if (name == "content-type") {
          part.content_type = value;
        }
      }
      line_start = line_end + 2;
    }
    parts.push_back(std::move(part));
    // The position now points at the next delimiter itself, which the loop's next pass steps over.
    pos = next + 2;
  }
  return parts;
}

UploadServer::UploadServer(bool keep_bodies) : keep_bodies_(keep_bodies) {
  // The stop pipe exists before the thread starts, so the destructor can always signal it.
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("upload server: pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("upload server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("upload server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

UploadServer::~UploadServer() {
  const char byte = 0;
  (void)!::write(stop_pipe_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string UploadServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void UploadServer::script(std::vector<ScriptedReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

std::vector<RecordedRequest> UploadServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void UploadServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request wins over a pending connection.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void UploadServer::handle(int fd) {
  std::vector<char> buffer(1 << 20);
  // Reads what is there; 0 at the end of the stream or when stopped.
  auto read_some = [&]() -> ssize_t {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (fds[1].revents) return 0;
      const ssize_t k = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (k < 0 && errno == EINTR) continue;
      return k < 0 ? 0 : k;
    }
  };

  RecordedRequest request;
  std::string data;
  std::size_t head_end;
  // Data arrives until the blank line. Anything read past it is the start of the body and is kept
  // in rest.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t k = read_some();
    if (k <= 0) return;
    data.append(buffer.data(), static_cast<std::size_t>(k));
  }
  request.head = data.substr(0, head_end + 4);
  std::string rest = data.substr(head_end + 4);
  {
    std::size_t line_end = request.head.find("\r\n");
    const std::string line = request.head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    // Header lines without a colon are skipped.
    while (pos < head_end) {
      line_end = request.head.find("\r\n", pos);
      const std::string header = request.head.substr(pos, line_end - pos);
      const auto colon = header.find(':');
      if (colon != std::string::npos) request.headers.emplace_back(header.substr(0, colon), trim(header.substr(colon + 1)));
      pos = line_end + 2;
    }
  }
  std::uint64_t length = 0;
  if (const auto value = request.header("Content-Length")) length = std::stoull(*value);
  // Without this interim reply, a client that sent Expect would wait before sending the body.
  if (const auto expect = request.header("Expect"); expect && lower(*expect) == "100-continue")
    write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");

  // When the script is used up, the default-constructed reply is used.
  ScriptedReply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  // The hook runs outside the lock, after the head and before any further body bytes are read.
  if (reply.before_body) reply.before_body();

  request.body_size = rest.size();
  if (keep_bodies_) request.body = std::move(rest);
  // Reading stops at Content-Length, at the end of the stream, or at stop. Without Content-Length
  // only the bytes already read count as the body.
  while (request.body_size < length) {
    const ssize_t k = read_some();
    if (k <= 0) break;
    request.body_size += static_cast<std::uint64_t>(k);
    if (keep_bodies_) request.body.append(buffer.data(), static_cast<std::size_t>(k));
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is recorded before any delay, stall or hang-up, so tests see it whatever the
    // reply does.
    requests_.push_back(std::move(request));
  }
  if (reply.delay.count() > 0) {
    pollfd stop = {stop_pipe_[0], POLLIN, 0};
    // poll returns a positive count only when the stop byte arrives; a timeout means the delay ran
    // out normally.
    if (::poll(&stop, 1, static_cast<int>(reply.delay.count())) > 0) return;
  }
  if (reply.hang_up) return;
  if (reply.stall) {
    // Stalling reads and discards input until the client closes or the server stops.
    while (read_some() > 0) {
    }
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  // The trickle count is clamped to the body size, so an oversized trickle_bytes just trickles the
  // whole body.
  const std::size_t trickled = std::min(reply.trickle_bytes, reply.body.size());
  if (!write_all(fd, out)) return;
  for (std::size_t i = 0; i < trickled; ++i) {
    pollfd stop = {stop_pipe_[0], POLLIN, 0};
    // Each byte waits trickle_pause first, and the wait is cut short by stop.
    if (::poll(&stop, 1, static_cast<int>(reply.trickle_pause.count())) > 0) return;
    if (!write_all(fd, std::string_view(reply.body).substr(i, 1))) return;
  }
  // The rest of the body goes out in one write. The write side is then shut so the client sees the
  // end of the stream, and serve() closes the socket.
  write_all(fd, std::string_view(reply.body).substr(trickled));
  ::shutdown(fd, SHUT_WR);
}

}  // namespace corvix::testing
