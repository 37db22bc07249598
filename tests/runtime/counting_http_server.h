// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for the tests of the
// asynchronous client: it keeps connections alive, counts them as it accepts
// and closes them, and answers a few paths:
//   /ok              200 "ok"
//   /delay/<ms>      200 "ok" after <ms> milliseconds
//   /hang            never answers; the connection stays until the client
//                    closes it or the server stops
//   /drip/<n>/<ms>   200 with an <n>-byte body sent a byte every <ms> ms
//   /echo            200 with the request line, the headers and the body
//   /redirect        302 to /ok
//   /endless/length  200 announcing 10^12 bytes, then zeros until the
//                    client goes
//   /endless/chunked 200 in chunks of zeros until the client goes
//   /gzip/<n>        200 with <n> blanks, gzip-encoded (about n/1000 bytes
//                    on the wire)
//   /bulk/<n>        200 with an <n>-byte body of "0123456789" repeated,
//                    sent at once; bulk_sent() tells when it is all out
// One thread per connection; the destructor stops them all.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_socket.h"

namespace corvix::testing {

class CountingHttpServer {
 public:
  CountingHttpServer();
  ~CountingHttpServer();
  CountingHttpServer(const CountingHttpServer&) = delete;
  CountingHttpServer& operator=(const CountingHttpServer&) = delete;

  std::string url(const std::string& path) const;
  int accepted() const { return accepted_; }
  int open_now() const { return open_; }
  int most_open() const { return most_open_; }
  int requests() const { return requests_; }
  // True once a /bulk reply has been handed to the socket whole.
  bool bulk_sent() const { return bulk_sent_; }

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_readable(int fd, int timeout_ms) const;

  LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<int> most_open_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> bulk_sent_{false};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;  // last: starts once everything else is ready
};

}  // namespace corvix::testing
