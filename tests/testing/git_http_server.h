// A smart-HTTP Git server on 127.0.0.1 for tests: git's own git-http-backend
// run as CGI behind a small loopback HTTP server on an ephemeral port.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace corvix::testing {

struct GitHttpServerOptions {
  // Repositories are served from here: "<url()>/<name>" is <root>/<name>.
  std::filesystem::path root;
  // When set, every request must carry "Authorization: Basic
  // base64(user:password)"; others get 401 with a Basic challenge.
  std::optional<std::pair<std::string, std::string>> basic_credentials;
  // Answer every authorised request with a Git protocol error that quotes the
  // Authorization header it received (a remote that echoes secrets).
  bool echo_authorization = false;
};

class GitHttpServer {
 public:
  explicit GitHttpServer(GitHttpServerOptions options);
  ~GitHttpServer();
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;

  // "http://127.0.0.1:<port>/<name>".
  std::string url(const std::string& name) const;
  int port() const { return port_; }

  // What the requests so far carried (empty text when absent), in order.
  std::vector<std::string> authorizations() const;
  std::vector<std::string> user_agents() const;

 private:
  GitHttpServerOptions options_;
  std::string backend_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> authorizations_;
  std::vector<std::string> user_agents_;
};

}  // namespace corvix::testing
