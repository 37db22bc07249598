/*
 * Serves Git repositories over smart HTTP on a loopback port by running git-http-backend as a CGI
 * process for every GET and POST. The constructor finds the backend through "git --exec-path" and
 * installs one handler that logs headers under the mutex, then rejects, echoes or forwards the
 * request as configured. write_cgi_response turns the CGI output into the response. The accept
 * loop runs on its own thread until the destructor stops and joins it.
 */
#include "testing/git_http_server.h"

#include <httplib.h>

#include <stdexcept>

#include "corvix/support/base64.h"
#include "corvix/support/process.h"
#include "corvix/support/text.h"

namespace corvix::testing {
namespace {

// Frames a payload as a pkt-line: four lowercase hex digits giving the length including
// themselves, then the payload; "hi" becomes "0006hi".
std::string pkt_line(const std::string& payload) {
  static const char* hex = "0123456789abcdef";
  const std::size_t n = payload.size() + 4;
  std::string out;
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(n >> shift) & 0xf];
  return out + payload;
}

// Splits CGI output into status, headers and body.
void write_cgi_response(const std::string& raw, httplib::Response& res) {
  // Headers end at the first blank line, CRLF form tried first and then bare LF; with neither, all
  // the output is headers and the body is empty.
  auto split = raw.find("\r\n\r\n");
  std::size_t body_at = split == std::string::npos ? std::string::npos : split + 4;
  if (split == std::string::npos) {
    split = raw.find("\n\n");
    body_at = split == std::string::npos ? raw.size() : split + 2;
  }
  const std::string head = raw.substr(0, split == std::string::npos ? raw.size() : split);
  // 200 stands unless a Status header overrides it; "Status: 404 Not Found" gives 404, as stoi
  // stops at the space.
  res.status = 200;
  std::string content_type = "application/octet-stream";
  std::size_t start = 0;
  while (start < head.size()) {
    auto end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are compared case-insensitively; Content-Type goes to set_content with the body,
    // Content-Length is not copied, and other headers keep their original spelling.
    const std::string name = support::ascii_lower(line.substr(0, colon));
    const std::string value = support::trim(line.substr(colon + 1));
    if (name == "status") res.status = std::stoi(value);
    else if (name == "content-type") content_type = value;
    else if (name != "content-length") res.set_header(line.substr(0, colon), value);
  }
  res.set_content(raw.substr(body_at), content_type);
}

}  // namespace

GitHttpServer::GitHttpServer(GitHttpServerOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  const auto exec_path = support::run_process({.argv = {"git", "--exec-path"}});
  backend_ = support::trim(exec_path.out) + "/git-http-backend";

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // Every request is logged before any check, so rejected ones also appear in authorizations();
    // the lock guards the lists against the readers on other threads.
    const std::string authorization = req.get_header_value("Authorization");
    {
      std::lock_guard lock(mutex_);
      authorizations_.push_back(authorization);
      user_agents_.push_back(req.get_header_value("User-Agent"));
    }
    if (options_.basic_credentials) {
      const auto& [user, password] = *options_.basic_credentials;
      // The header must match exactly, so another scheme spelling or extra spaces also get 401.
      if (authorization != "Basic " + support::base64_encode(user + ":" + password)) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"corvix-test\"");
        res.set_content("unauthorized\n", "text/plain");
        return;
      }
    }
    if (options_.echo_authorization) {
      // The echo is sent as a pkt-line starting "ERR" with status 200, so the client receives the
      // header text as a protocol error.
      res.set_content(pkt_line("ERR echo: Authorization: " + authorization + "\n"),
                      "application/x-git-upload-pack-advertisement");
      return;
    }
    // The child inherits the test's current environment, so an active GitSandbox applies to the
    // backend too.
    support::Environment env = support::current_environment();
    env["GIT_PROJECT_ROOT"] = options_.root.string();
    env["GIT_HTTP_EXPORT_ALL"] = "1";
    env["REQUEST_METHOD"] = req.method;
    // PATH_INFO with GIT_PROJECT_ROOT maps "/<name>/..." onto <root>/<name>.
    env["PATH_INFO"] = req.path;
    const auto question = req.target.find('?');
    // The query is everything after the first "?" of the raw target, empty when there is none.
    env["QUERY_STRING"] = question == std::string::npos ? "" : req.target.substr(question + 1);
    env["CONTENT_TYPE"] = req.get_header_value("Content-Type");
    env["CONTENT_LENGTH"] = std::to_string(req.body.size());
    env["REMOTE_ADDR"] = "127.0.0.1";
    if (options_.basic_credentials) env["REMOTE_USER"] = options_.basic_credentials->first;
    // The header is passed on in its CGI form, HTTP_GIT_PROTOCOL, only when the request has it.
    if (req.has_header("Git-Protocol")) env["HTTP_GIT_PROTOCOL"] = req.get_header_value("Git-Protocol");
    const auto cgi = support::run_process({.argv = {backend_},
                                           .env = env,
                                           .input = req.body,
                                           .timeout = std::chrono::seconds(30),
                                           .text = false});
    write_cgi_response(cgi.out, res);
  };
  server_->Get(R"(/.*)", handler);
  server_->Post(R"(/.*)", handler);

  // Binding before the thread starts makes the port known when the constructor returns, so url()
  // works at once.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Until the accept loop runs, stop() would find nothing to stop.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

GitHttpServer::~GitHttpServer() {
  // stop() ends listen_after_bind on the server thread, and the join then waits for that thread to
  // finish.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string GitHttpServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::vector<std::string> GitHttpServer::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

std::vector<std::string> GitHttpServer::user_agents() const {
  std::lock_guard lock(mutex_);
  return user_agents_;
}

}  // namespace corvix::testing
