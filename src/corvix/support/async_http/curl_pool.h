// Internal to the asynchronous HTTP client: one libcurl multi handle driven
// by an event loop, with the pool rules of AsyncHttpClientOptions on top.
//
// Everything here runs on the loop thread. libcurl tells which sockets to
// watch (socket callback) and when to call it back (timer callback); the
// loop's readiness waits and one timer hand control back to libcurl. The
// pool keeps its own queue, so that no more requests run than there may be
// connections, and its own deadline for waiting in that queue and for
// silence from the peer. Idle connections are tracked by their sockets: a
// socket libcurl opened for us and no longer watches belongs to a
// connection resting in libcurl's cache; to close one, the pool shuts the
// socket down, which libcurl then sees as a dead connection and drops.
#pragma once

#include <curl/curl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "corvix/support/async_http_client.h"

namespace corvix::support::async_http {

using Clock = std::chrono::steady_clock;

// The most reply body one transfer takes in before the loop serves others.
// libcurl reads on while its socket has data, up to a hundred buffers in one
// call: from a fast peer, megabytes and several milliseconds at once, during
// which no other request of the loop is served. Past this many bytes the
// transfer pauses and is resumed from the loop's queue, behind whatever
// else is waiting.
inline constexpr std::size_t BODY_BYTES_PER_TURN = 64 * 1024;

// One request from submit() to its end.
struct Transfer {
  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  enum class State { created, queued, active, done };

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::string url;
  std::string body;
  AsyncHttpTimeouts timeouts;
  std::uint64_t max_body = 0;  // of the decoded reply body
  char error_text[CURL_ERROR_SIZE] = {};

  State state = State::created;
  Clock::time_point queued_at;
  bool connected = false;  // a connection is set up (new or reused)
  Clock::time_point last_progress;
  curl_off_t uploaded = 0;

  // Reply body taken in since the transfer last made way for others, and
  // whether it is paused (by its write callback) until the loop resumes it.
  std::size_t unyielded_bytes = 0;
  bool paused = false;
  bool resume_posted = false;
  bool resuming = false;  // libcurl is handing back what it held

  HttpResponse response;
  // How the transfer failed: set by a callback that aborted it (libcurl
  // then only reports a write error), or by the pool when it ends.
  std::exception_ptr error;
  // Resumes the awaiting task; called once, when the transfer ends.
  std::function<void()> resume;
};

class CurlPool : public std::enable_shared_from_this<CurlPool> {
 public:
  CurlPool(boost::asio::io_context& io, const AsyncHttpClientOptions& options);
  ~CurlPool();
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  boost::asio::io_context& io() const { return io_; }
  // True once the loop shut the pool down; nothing asynchronous is left.
  bool shut_down() const { return shut_down_.load(); }

  // Queues `transfer` (its easy handle set up by the caller) and starts it
  // when a connection is free; `transfer->resume` runs when it ends.
  void submit(const std::shared_ptr<Transfer>& transfer);
  // Abandons `transfer` at once; its connection, if it had one, is closed.
  void cancel(const std::shared_ptr<Transfer>& transfer);
  // Ends every transfer without resuming anyone and releases everything
  // that belongs to the loop. Called when the loop goes away.
  void shutdown();

 private:
  struct Watch;

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* pool, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* pool);
  static curl_socket_t on_open_socket(void* pool, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* pool, curl_socket_t fd);

  void watch_socket(CURL* easy, curl_socket_t fd, int what);
  // Resumes, from the loop's queue, the transfers that paused to make way.
  void resume_paused();
  void resume(const std::shared_ptr<Transfer>& transfer);
  void arm(const std::shared_ptr<Watch>& watch);
  void on_ready(const std::shared_ptr<Watch>& watch, std::uint64_t generation, bool read,
                const boost::system::error_code& error);
  void socket_action(curl_socket_t fd, int events);
  // Runs `work`, the pool's part of a handler of the loop or of a call from
  // a task. What fails in it (memory running out, a callback of libcurl
  // that could not do its part) ends every transfer with that failure: the
  // pool cannot tell which transfer it hit, and a task left waiting would
  // hang until its time-out.
  template <class Work>
  void guarded(Work&& work) noexcept;
  void fail_all(const std::exception_ptr& error) noexcept;
  // A failure kept by one of libcurl's callbacks on the multi handle (which
  // must not throw through libcurl), thrown once libcurl has returned.
  void rethrow_callback_failure();
  // After every call into libcurl: finished transfers, queued starts, idle
  // limits, the next deadline.
  void settle();
  void collect_finished();
  void start_queued();
  void enforce_idle_limit();
  void arm_deadline();
  void on_deadline();
  void finish(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error);
  bool is_idle(const Watch& watch) const;
  void retire(Watch& watch);

  boost::asio::io_context& io_;
  const std::size_t max_connections_;
  const std::size_t max_idle_;
  const Clock::duration idle_expiry_;

  CURLM* multi_ = nullptr;
  std::optional<boost::asio::steady_timer> curl_timer_;
  std::optional<boost::asio::steady_timer> deadline_timer_;
  std::optional<Clock::time_point> deadline_armed_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::deque<std::shared_ptr<Transfer>> queue_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::exception_ptr callback_failure_;
  std::atomic<bool> shut_down_{false};
};

// Keeps the pools of one io_context, so that the loop's shutdown can release
// what they hold on the loop before the loop itself goes.
class CurlPoolRegistry : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit CurlPoolRegistry(boost::asio::execution_context& context);
  void add(const std::shared_ptr<CurlPool>& pool);

 private:
  void shutdown() override;
  std::mutex mutex_;
  std::vector<std::weak_ptr<CurlPool>> pools_;
};

}  // namespace corvix::support::async_http
