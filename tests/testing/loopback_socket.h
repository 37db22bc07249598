// Raw TCP sockets on 127.0.0.1 with an ephemeral port, for tests that need
// a peer misbehaving below HTTP: one that never accepts, or no peer at all.
#pragma once

namespace corvix::testing {

// A listening socket; closed when the object goes.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that nobody listens on (bound, then released).
int unused_loopback_port();

}  // namespace corvix::testing
