// HTTP and HTTPS servers on 127.0.0.1 with an ephemeral port, for tests that
// must reach "real" host names: an HTTPS server holds a throw-away
// certificate, made at construction, for the host names it is given, and
// libcurl reaches it through CONNECT_TO entries, so the client sees the real
// URL, host name and certificate check.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fixtures.h"

namespace corvix::testing {

class LoopbackServer {
 public:
  // HTTPS for `tls_host_names`; plain HTTP when the list is empty.
  explicit LoopbackServer(std::vector<std::string> tls_host_names = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register handlers here before start().
  httplib::Server& http() { return *server_; }
  void start();
  int port() const { return port_; }

  // The PEM file of the throw-away certificate (HTTPS only).
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // "host:port:127.0.0.1:<our port>": connections for host:port come here.
  std::string connect_to(const std::string& host, int port) const;

  // Every request received so far, as "<Host header> <path>", in order.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Unsets the proxy variables of the process for the object's lifetime, so
// libcurl talks to the loopback servers directly.
class NoProxy {
 public:
  NoProxy();

 private:
  ScopedEnv a_{"https_proxy", std::nullopt}, b_{"HTTPS_PROXY", std::nullopt}, c_{"http_proxy", std::nullopt},
      d_{"ALL_PROXY", std::nullopt}, e_{"all_proxy", std::nullopt};
};

}  // namespace corvix::testing
