/*
 * Binds TCP sockets to the loopback address on a port the kernel chooses, then reads that port
 * back with getsockname. LoopbackListener keeps such a socket listening until it is destroyed.
 * unused_loopback_port binds a socket, closes it at once and returns its port.
 */
#include "testing/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvix::testing {
namespace {

// A socket bound to 127.0.0.1 on a port of the kernel's choosing.
int bind_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays zero, which asks the kernel to pick a free port. getsockname then fills in the
  // port it chose.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = bind_loopback(port_);
  if (::listen(fd_, backlog) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen() failed");
  }
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

int unused_loopback_port() {
  int port = 0;
  ::close(bind_loopback(port));
  return port;
}

}  // namespace corvix::testing
