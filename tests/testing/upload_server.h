// A file-service stand-in on 127.0.0.1 with an ephemeral port, for tests and
// benchmarks of uploads: it records each request raw (head and body), splits
// multipart/form-data bodies into their parts, and answers with replies
// scripted in advance.
//
// It serves one connection at a time and closes each after its reply, so
// every request arrives on a connection of its own. The destructor stops it,
// also while a scripted reply holds a connection without answering.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvix::testing {

struct ScriptedReply {
  int status = 200;
  std::string body = R"({"code": 0, "data": {"url": "https://files.example.com/f/1"}})";
  std::string content_type = "application/json";
  // Extra header lines, such as {"Location", "/elsewhere"}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Read the request, then answer nothing and hold the connection until the
  // client gives up.
  bool stall = false;
  // Read the request, then close the connection without a reply.
  bool hang_up = false;
  // A slow service: answer this long after the whole request was read (the
  // destructor cuts the wait short).
  std::chrono::milliseconds delay{0};
  // A slow reply: the head at once, then the first `trickle_bytes` bytes of
  // the body one at a time, each after `trickle_pause`, then the rest. It
  // stops when the client goes (or the destructor cuts it short).
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_pause{0};
  // Called on the server's thread once the request's head has arrived,
  // before its body is read (to change the file being sent, say).
  std::function<void()> before_body;
};

struct RecordedPart {
  std::string headers;  // the part's header lines, raw
  std::string content;
  // The name and filename parameters of Content-Disposition, as on the wire
  // (between the quotes, escapes untouched).
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head;             // request line and header lines, raw
  std::string body;             // empty when the server discards bodies
  std::uint64_t body_size = 0;  // bytes received, kept or not

  // The first value of a header, its name matched without regard to case.
  std::optional<std::string> header(const std::string& name) const;
  // The parts of a multipart/form-data body, in order; empty for any other.
  std::vector<RecordedPart> parts() const;
};

class UploadServer {
 public:
  // With `keep_bodies` false, bodies are counted and dropped (benchmarks).
  explicit UploadServer(bool keep_bodies = true);
  ~UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path = "") const;

  // Replies for the coming requests, in order; once they are used up, every
  // request gets the default ScriptedReply.
  void script(std::vector<ScriptedReply> replies);
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  bool keep_bodies_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> script_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace corvix::testing
