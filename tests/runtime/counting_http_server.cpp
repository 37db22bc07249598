/*
 * Runs a loopback HTTP/1.1 server for tests that counts accepted connections, currently open
 * connections with their high-water mark, and parsed requests. The constructor starts an acceptor
 * thread, and each accepted connection gets its own thread that serves requests on that socket
 * until a send fails, the peer closes or the server stops. Each path gives a fixed behaviour: a
 * plain reply, a delay, a hang, a slow drip, an endless body, a gzip body, a numbered bulk body,
 * an echo, a redirect or a 404. Every wait polls in 20 ms slices so that setting stopping_ ends
 * all threads, and the destructor then joins them.
 */
#include "counting_http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "testing/gzip.h"

namespace corvix::testing {
namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Because send may write only part of
    // the data, the loop drops what was sent and retries the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Each extra header must end in CRLF; for example reply(200, "OK", "ok") yields "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nok".
std::string reply(int status, const std::string& reason, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

}  // namespace

CountingHttpServer::CountingHttpServer() : listener_(512), acceptor_([this] { accept_loop(); }) {}

// stopping_ comes first so accept_loop exits within one poll slice. The acceptor is joined before
// the swap, so no thread can be added to connections_ after it.
CountingHttpServer::~CountingHttpServer() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& thread : threads) thread.join();
}

std::string CountingHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
}

bool CountingHttpServer::wait_readable(int fd, int timeout_ms) const {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

void CountingHttpServer::accept_loop() {
  while (!stopping_) {
    // A 20 ms timeout lets the loop recheck stopping_ while no client connects.
    if (!wait_readable(listener_.fd(), 20)) continue;
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    const int now_open = ++open_;
    int most = most_open_;
    // Raises most_open_ only while now_open is higher; a failed exchange reloads most. For
    // example, with most 3 and now_open 4 it stores 4, but if another thread already stored 5 the
    // loop ends.
    while (now_open > most && !most_open_.compare_exchange_weak(most, now_open)) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Connection threads stay in connections_ until the destructor joins them; the lock guards
    // against the destructor's swap.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void CountingHttpServer::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  // Reads until `ready` says the buffer holds enough; false on close or stop.
  auto read_until = [&](auto ready) {
    while (!ready()) {
      if (stopping_) return false;
      if (!wait_readable(fd, 20)) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  };
  auto sleep_ms = [&](int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (;;) {
    if (!read_until([&] { return buffer.find("\r\n\r\n") != std::string::npos; })) break;
    const std::size_t head_end = buffer.find("\r\n\r\n") + 4;
    const std::string head = buffer.substr(0, head_end);
    std::size_t body_length = 0;
    // The search starts at the first CRLF, so the request line is skipped. Only header names up to
    // the colon are lowercased, and the trailing blank line yields an empty string that matches
    // nothing.
    for (std::size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
      pos += 2;
      std::string line = head.substr(pos, head.find("\r\n", pos) - pos);
      for (std::size_t i = 0; i < line.size() && line[i] != ':'; ++i)
        line[i] = static_cast<char>(std::tolower(line[i]));
      // stoul skips the space after the colon, so "Content-Length: 12" gives 12; without the
      // header the body length stays 0.
      if (line.rfind("content-length:", 0) == 0) body_length = std::stoul(line.substr(15));
    }
    if (!read_until([&] { return buffer.size() >= head_end + body_length; })) break;
    const std::string body = buffer.substr(head_end, body_length);
    // Only this request's bytes are erased, so any pipelined request already read stays buffered
    // for the next pass.
    buffer.erase(0, head_end + body_length);
    ++requests_;

    const std::string request_line = head.substr(0, head.find("\r\n"));
    const std::size_t path_start = request_line.find(' ') + 1;
    // The target lies between the first and last spaces, so "GET /delay/50 HTTP/1.1" gives
    // "/delay/50".
    const std::string target = request_line.substr(path_start, request_line.rfind(' ') - path_start);
    bool ok = true;
    if (target == "/ok") {
      ok = send_all(fd, reply(200, "OK", "ok"));
    } else if (target.rfind("/delay/", 0) == 0) {
      sleep_ms(std::stoi(target.substr(7)));
      ok = send_all(fd, reply(200, "OK", "ok"));
    } else if (target == "/hang") {
      // Holds the connection until the client closes it.
      while (!stopping_) {
        if (!wait_readable(fd, 20)) continue;
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) break;
      }
      // Setting ok to false closes the connection after a hang.
      ok = false;
    } else if (target.rfind("/drip/", 0) == 0) {
      // A target of /drip/<size>/<pause>, such as /drip/3/10, announces 3 body bytes and then
      // sends one 'x' every 10 ms.
      const std::size_t slash = target.find('/', 6);
      const int size = std::stoi(target.substr(6, slash - 6));
      const int pause = std::stoi(target.substr(slash + 1));
      ok = send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
      for (int i = 0; ok && i < size; ++i) {
        sleep_ms(pause);
        ok = send_all(fd, "x");
      }
    } else if (target.rfind("/endless/", 0) == 0) {
      // Any other /endless/ target gets a Content-Length too large for the client ever to reach.
      const bool chunked = target == "/endless/chunked";
      ok = send_all(fd, std::string("HTTP/1.1 200 OK\r\n") +
                            (chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 1000000000000\r\n") +
                            "\r\n");
      std::string piece(256 * 1024, '0');
      if (chunked) {
        char size[16];
        // Chunk sizes are hex, so 262144 bytes gives the line "40000\r\n".
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        piece = size + piece + "\r\n";
      }
      // Until the client goes; a client that neither reads nor goes is
      // left once the server stops.
      while (ok && !stopping_) {
        // Sending waits for writability in 20 ms slices, so stopping_ is rechecked while the
        // client is not reading.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 20) > 0) ok = send_all(fd, piece);
      }
      ok = false;
    } else if (target.rfind("/gzip/", 0) == 0) {
      const std::string body = gzip_padded("", std::stoull(target.substr(6)), ' ', "");
      ok = send_all(fd, reply(200, "OK", body, "Content-Encoding: gzip\r\n"));
    } else if (target.rfind("/bulk/", 0) == 0) {
      std::string body(std::stoull(target.substr(6)), '0');
      // Byte i is '0' + i % 10, so a client can check each byte's offset in the body.
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('0' + i % 10);
      ok = send_all(fd, reply(200, "OK", body));
      // Records whether the latest bulk reply was sent in full.
      bulk_sent_ = ok;
    } else if (target.rfind("/echo", 0) == 0) {
      // Replies with the raw request head and body, so tests can inspect what the client actually
      // sent.
      ok = send_all(fd, reply(200, "OK", head + body));
    } else if (target == "/redirect") {
      ok = send_all(fd, reply(302, "Found", "moved", "Location: /ok\r\n"));
    } else {
      ok = send_all(fd, reply(404, "Not Found", "no such path"));
    }
    // A failed send, a hang or an endless body ends this connection's loop.
    if (!ok) break;
  }
  ::close(fd);
  --open_;
}

}  // namespace corvix::testing
