// An HTTP client for tasks of the event loop (corvix/support/runtime/):
// a request in flight holds no thread. libcurl's multi interface does the
// protocol work, driven by the loop's socket readiness and timers.
//
//   AsyncHttpClient client({.max_connections = 20,
//                           .max_idle_connections = 10,
//                           .idle_expiry = std::chrono::seconds(30),
//                           .timeouts = {.connect = std::chrono::seconds(3),
//                                        .read = std::chrono::seconds(5),
//                                        .pool = std::chrono::seconds(5)}});
//   HttpResponse reply = co_await client.send({.url = verify_url,
//                                              .query = {{"key", key}},
//                                              .headers = {{"Accept", "application/json"}}});
//
// Every call sends exactly one request: redirects come back as replies,
// never followed. Any status is returned; only transport failures throw.
// Replies with a content encoding are decoded. Connections speak HTTP/1.1,
// one request at a time each.
//
// Limits: a reply body is kept only up to the request's `max_body_bytes`,
// counted after decoding (a small compressed reply cannot grow into a large
// one); past it, or once the announced length of an unencoded body exceeds
// it, the request fails at once. A request may also carry a total time
// limit besides the per-phase time-outs, for a peer that keeps sending a
// byte now and then and would otherwise hold its caller for ever. Running
// out of memory while a reply arrives fails that request, never the loop.
//
// Pooling: a client keeps its connections open between requests and reuses
// them. At most `max_connections` are open at once, busy and idle together,
// over all hosts; a request that finds them all busy waits its turn (first
// come, first served) for at most the pool time-out. Of the idle ones at
// most `max_idle_connections` stay open (the longest idle are closed
// first), and each is closed once it has been idle for `idle_expiry`.
//
// Cancelling the awaiting task aborts its request at once: a waiting
// request leaves the queue, a request in flight is stopped and its
// connection closed (its place goes to the next waiting request), and the
// task sees Cancelled.
//
// Threads and lifetime: all requests of one client come from tasks of one
// event loop, the loop of its first request (once that loop is gone, of the
// next request's); a request from another loop throws std::logic_error.
// The client may be destroyed on any thread, also after its loop; requests
// still in flight finish normally.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvix/support/http_client.h"
#include "corvix/support/runtime/task.h"

namespace corvix::support {

namespace async_http {
class CurlPool;
}

struct AsyncHttpTimeouts {
  // Setting up a connection: name lookup, TCP connect and TLS handshake.
  std::chrono::milliseconds connect{5000};
  // Every wait on the peer once connected: while sending the request, for
  // the reply's first byte and for each later piece of it. A reply that
  // keeps arriving is never cut, however long it takes as a whole.
  std::chrono::milliseconds read{5000};
  // Waiting for a connection when all `max_connections` are busy.
  std::chrono::milliseconds pool{5000};
  // The whole request, from send() (waiting for a connection included) to
  // the reply's last byte; null: no such limit.
  std::optional<std::chrono::milliseconds> total;
};

struct AsyncHttpClientOptions {
  // Most connections open at once, busy and idle; at least 1.
  std::size_t max_connections = 100;
  // Most idle connections kept open for reuse; 0 closes each after use.
  std::size_t max_idle_connections = 20;
  // An idle connection is closed after this long unused.
  std::chrono::milliseconds idle_expiry{5000};
  AsyncHttpTimeouts timeouts;
  // Largest reply body a request keeps (decoded), unless it names its own.
  std::uint64_t max_body_bytes = kDefaultMaxReplyBytes;
  HttpTestHooks test_hooks;
};

struct AsyncHttpRequest {
  std::string method = "GET";  // sent as given; "HEAD" reads no body
  std::string url;             // http:// or https:// only
  // Appended to the URL's query, names and values percent-encoded.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<HttpHeader> headers;
  std::string body;  // sent when non-empty, and always for POST and PUT
  // Replaces the client's time-outs for this request.
  std::optional<AsyncHttpTimeouts> timeouts;
  // Replaces the client's `max_body_bytes` for this request.
  std::optional<std::uint64_t> max_body_bytes;
};

class AsyncHttpClient {
 public:
  explicit AsyncHttpClient(AsyncHttpClientOptions options = {});
  ~AsyncHttpClient();
  AsyncHttpClient(const AsyncHttpClient&) = delete;
  AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

  // Sends `request` and returns the reply, whatever its status.
  // Throws HttpTimeoutError for a time-out (of a phase, or the total),
  // HttpReplyTooLarge for a body past the limit, HttpError for any other
  // transport failure (name lookup, connection refused or reset, TLS,
  // protocol, an unsupported scheme), std::bad_alloc when memory runs out
  // while the reply arrives, runtime::Cancelled when the awaiting task is
  // cancelled, std::logic_error when called from a task of another loop
  // than the client's.
  runtime::Task<HttpResponse> send(AsyncHttpRequest request);

  // A GET of `url` (with `headers`); as send().
  runtime::Task<HttpResponse> get(std::string url);
  runtime::Task<HttpResponse> get(std::string url, std::vector<HttpHeader> headers);

 private:
  AsyncHttpClientOptions options_;
  std::shared_ptr<async_http::CurlPool> pool_;  // made by the first request, on its loop
};

}  // namespace corvix::support
