#include "corvix/app/services/dev/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace corvix::app::services::dev::internal {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  // The descriptor is closed exactly once, in the destructor; copies are deleted so no second
  // owner can close it again.
  explicit Socket(int extra_flags) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create a socket");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A deadline already past gives 0, not a negative count, because poll() treats a negative timeout
// as waiting forever; 30 ms past gives -30, clamped to 0.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on the socket until the deadline; false when the time
// passed first.
bool await(int fd, short events, Clock::time_point deadline) {
  // EINTR retries with the time still left; any other poll error counts as the deadline passing.
  // Readiness includes error or hang-up events, which callers find out about when they next use
  // the socket.
  for (;;) {
    pollfd pfd{fd, events, 0};
    const int r = ::poll(&pfd, 1, milliseconds_left(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool connect_until(const Socket& socket, int port, Clock::time_point deadline) {
  const sockaddr_in address = loopback(port);
  // On loopback the connect may finish at once; EINPROGRESS is the normal non-blocking answer, and
  // EINTR also leaves the connect going, so both are awaited.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!await(socket.fd(), POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  // Writability only means the attempt has ended; SO_ERROR says how, for example ECONNREFUSED when
  // nothing listens, which yields false.
  return ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Port 0 is rejected: bind would take it as any free port, and connect has nothing to reach there.
bool valid_port(int port) { return port >= 1 && port <= 65535; }

// "HTTP/<digits>.<digits> <3 digits>" followed by a blank or the end of the
// line; anything else is no HTTP answer.
std::optional<int> status_of(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  std::size_t i = 5;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    return i > start;
  };
  if (!digits() || i >= line.size() || line[i] != '.') return std::nullopt;
  ++i;
  // The bound i + 4 ensures the blank and three characters exist; "HTTP/1.1 200 OK" has its digits
  // at 9–11 and gives 200.
  if (!digits() || i + 4 > line.size() || line[i] != ' ') return std::nullopt;
  int status = 0;
  for (std::size_t k = i + 1; k < i + 4; ++k) {
    if (line[k] < '0' || line[k] > '9') return std::nullopt;
    status = status * 10 + (line[k] - '0');
  }
  // A fourth digit, as in "HTTP/1.1 2000", is rejected.
  if (i + 4 < line.size() && line[i + 4] != ' ') return std::nullopt;
  return status;
}

}  // namespace

bool loopback_connects(int port, std::chrono::milliseconds timeout) {
  Socket socket(SOCK_NONBLOCK);
  if (!valid_port(port)) return false;
  return connect_until(socket, port, Clock::now() + timeout);
}

std::optional<int> loopback_http_status(int port, std::string_view path, std::chrono::milliseconds timeout) {
  Socket socket(SOCK_NONBLOCK);
  if (!valid_port(port)) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  if (!connect_until(socket, port, deadline)) return std::nullopt;

  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUser-Agent: corvix-dev\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!await(socket.fd(), POLLOUT, deadline)) return std::nullopt;
    // MSG_NOSIGNAL turns a peer that closed early into an error, not SIGPIPE; partial sends loop
    // until the whole request is out.
    const ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }

  // Only the status line matters; a server that sends none, or a line
  // longer than any real one, is no HTTP server.
  std::string received;
  // Reads in 512-byte chunks, so received can reach 1535 bytes before the 1024 limit stops the
  // loop.
  while (received.find('\n') == std::string::npos && received.size() < 1024) {
    if (!await(socket.fd(), POLLIN, deadline)) return std::nullopt;
    char buffer[512];
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    // End of stream stops reading; without a newline the answer then counts as none.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  // Reset rather than close: a closing handshake could leave the server's
  // side in TIME_WAIT, and the port would not bind again for a minute.
  const linger abort{1, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  const std::size_t end = received.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string_view line(received.data(), end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return status_of(line);
}

bool loopback_binds(int port) {
  Socket socket(0);
  if (!valid_port(port)) return false;
  const sockaddr_in address = loopback(port);
  // No SO_REUSEADDR is set, so a port still held by any socket fails to bind.
  return ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace corvix::app::services::dev::internal
