// A blocking HTTP client on libcurl for the few requests this system makes to
// outside hosts.
//
// Every call sends exactly one request: redirects come back as replies, never
// followed, so the caller can check each target before it asks for it. There
// is no total time limit, since an installer may take long to arrive; a
// connection (TLS handshake included) must be set up within the connect
// time-out, and a transfer that stalls for the stall time-out is aborted.
// Replies with a content encoding are decoded before the caller sees them.
//
// An HttpClient owns a libcurl handle and the connections it keeps open
// between its calls; both go when it is destroyed. Not thread-safe: use one
// client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvix::support {

// Where connections really go and which authority is trusted. Empty in
// production; tests use it to reach a loopback server that holds a
// throw-away certificate for the real host names.
struct HttpTestHooks {
  // A PEM file of the certificates to trust instead of the system's.
  std::optional<std::string> ca_file;
  // libcurl CONNECT_TO entries, "HOST:PORT:CONNECT-HOST:CONNECT-PORT"; an
  // empty HOST or PORT matches any.
  std::vector<std::string> connect_to;
};

struct HttpClientOptions {
  // Limit for opening a connection, name lookup and TLS handshake included.
  std::chrono::milliseconds connect_timeout{30000};
  // get() and download(): a transfer that moves less than one byte per
  // second for this long is aborted; libcurl counts whole seconds, so this
  // is rounded up to at least one second. send(): a transfer is aborted
  // once no byte has moved either way for this long; a slow reply that
  // keeps coming is never cut.
  std::chrono::milliseconds stall_timeout{30000};
  HttpTestHooks test_hooks;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpResponse {
  int status = 0;
  std::string reason;                // the status line's reason phrase; empty over HTTP/2
  std::vector<HttpHeader> headers;   // of the final reply, in order
  std::string body;                  // raw bytes; empty when the body went to a file or was not read

  // The first value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The charset parameter of Content-Type, lower-cased; nothing when absent.
  std::optional<std::string> charset() const;
  // The body decoded by charset(), UTF-8 when none is declared or the
  // declared one is unknown; bytes that do not decode become U+FFFD.
  std::string text() const;
  bool is_success() const { return status >= 200 && status <= 299; }
  bool is_redirect() const { return status >= 300 && status <= 399; }
};

// Transport failure: name lookup, connection, TLS, time-out, protocol.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A phase of the exchange ran out of time: the connection was not set up
// within the connect time-out, or no byte moved for the stall time-out.
// A time-out of one phase of a request: connecting, waiting for data, or
// (asynchronous client) waiting for a free connection of the pool or the
// whole request running past its total limit.
class HttpTimeoutError : public HttpError {
 public:
  enum class Phase { connect, read, pool, total };
  explicit HttpTimeoutError(const std::string& message, Phase phase = Phase::read)
      : HttpError(message), phase_(phase) {}
  HttpTimeoutError(Phase phase, const std::string& message) : HttpError(message), phase_(phase) {}
  Phase phase() const { return phase_; }

 private:
  Phase phase_;
};

// A reply whose status the caller did not accept.
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(const HttpResponse& response, const std::string& url);
  int status() const { return status_; }

 private:
  int status_;
};

// A body grew past the byte limit of the download; the transfer was stopped.
class HttpBodyLimitExceeded : public std::runtime_error {
 public:
  explicit HttpBodyLimitExceeded(std::uint64_t limit);
};

// A reply body the client keeps in memory grew past the request's limit
// (counted after any content encoding is undone); the transfer was stopped.
class HttpReplyTooLarge : public HttpError {
 public:
  explicit HttpReplyTooLarge(std::uint64_t limit);
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
};

// Reply bodies that send() keeps in memory stop at this size unless the
// request names another limit.
inline constexpr std::uint64_t kDefaultMaxReplyBytes = 16u * 1024 * 1024;

// One part of a multipart/form-data body: a text, or a whole file streamed
// from disk while the request goes out, so memory stays constant whatever
// the file's size. Quotes, CR and LF in `name` and `filename` are escaped on
// the wire (%22, %0D, %0A), never sent raw.
struct MultipartPart {
  std::string name;
  // The bytes of a text part; unused when `file_fd` is set.
  std::string text;
  // A file part: a descriptor of a regular file, open for reading, sent from
  // its first byte to the size it has when send() starts. The caller owns it
  // and closes it after send() returns.
  int file_fd = -1;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// One request for send(). With neither `body` nor `parts` it is a GET.
struct HttpRequest {
  std::string url;
  // Sent in order, as given, besides those the body needs (Content-Type and
  // Content-Length of a multipart body). An empty value is sent empty.
  std::vector<HttpHeader> headers;
  // Name and value pairs of one Cookie header.
  std::vector<HttpHeader> cookies;
  // A POST with exactly these bytes (its Content-Type belongs in `headers`).
  std::optional<std::string> body;
  // A POST of a multipart/form-data body made of these parts, in order.
  std::vector<MultipartPart> parts;
  // A longer reply body stops the transfer with an HttpError.
  std::uint64_t max_reply_bytes = kDefaultMaxReplyBytes;
};

// Throws HttpStatusError unless the status is 2xx.
void require_success(const HttpResponse& response, const std::string& url);

// The transport behind an HttpClient (http_transport.h).
class HttpTransport;

// libcurl and the TLS stack behind it are loaded with the first client a
// process makes, not with this library: a command that never talks HTTP
// never maps them.
class HttpClient {
 public:
  // Throws HttpError when the transport cannot be loaded or set up.
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET of `url` with the body read into memory. Any status is returned.
  // Throws HttpError.
  HttpResponse get(const std::string& url);

  // One GET of `url`. For a 2xx reply the body is streamed into `target`,
  // which is created or emptied only then (also for an empty body); once the
  // running byte count passes `max_bytes` the transfer stops without writing
  // the chunk that crossed, and HttpBodyLimitExceeded is thrown, the chunks
  // before it left in `target`. For any other status the body is not read
  // and `target` is not touched. Throws HttpError, HttpBodyLimitExceeded, or
  // std::filesystem::filesystem_error when `target` cannot be opened or
  // written.
  HttpResponse download(const std::string& url, const std::filesystem::path& target, std::uint64_t max_bytes);

  // Sends one request and reads the reply body into memory; any status is
  // returned. Once connected, the transfer ends as soon as no byte has moved
  // either way for the stall time-out (sending, or waiting for the reply).
  // Throws HttpTimeoutError when a phase times out, HttpError for
  // other transport failures and for a reply body over the request's limit,
  // std::invalid_argument (before anything is sent) for a header or cookie
  // whose name is not a token or whose value holds CR, LF or NUL (a cookie
  // value ";" too), or a part whose name, file name or type holds NUL (a type
  // CR or LF too), and std::system_error when a file part is no regular file
  // or cannot be read while it is sent.
  HttpResponse send(const HttpRequest& request);

 private:
  std::unique_ptr<HttpTransport> transport_;
};

// Decodes bytes in the named charset (an IANA or ICU name), UTF-8 when the
// name is unknown; undecodable bytes become U+FFFD.
std::string decode_charset(std::string_view bytes, std::string_view charset);

}  // namespace corvix::support
