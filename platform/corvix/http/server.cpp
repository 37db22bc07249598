#include "corvix/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <string_view>
#include <map>
#include <unordered_map>
#include <vector>

#include "corvix/mcp/context.h"
#include "corvix/support/json_text.h"
#include "corvix/support/ip_address.h"
#include "corvix/support/log.h"
#include "corvix/support/open_file_limit.h"
#include "corvix/support/runtime/event_loop.h"
#include "corvix/support/runtime/release.h"
#include "corvix/support/runtime/signals.h"
#include "corvix/support/text.h"
#include "corvix/support/url.h"
#include "connection_buffer.h"

namespace corvix::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using corvix::support::runtime::Cancelled;
using corvix::support::runtime::TaskHandle;

namespace {

const corvix::support::Logger& server_log() {
  static const corvix::support::Logger logger("corvix.http");
  return logger;
}

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c > 32 && c < 127 && c != ':';
  });
}

bool status_has_body(int status) { return !(status < 200 || status == 204 || status == 304); }

// Answers by which a request is refused rather than served. The connection
// ends after one: a client that is refused gets no further hearing on it,
// so a client that sends request after request without reading the answers
// cannot hold the connection by making its answers wait to be written.
bool is_refusal(int status) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 413:
    case 431: return true;
    default: return false;
  }
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;
using detail::ConnectionBuffer;
using detail::ConnectionBufferAllocator;

// The state of one request: its body, read when asked for, and its
// response, shared by its channels.
struct Exchange {
  beast::tcp_stream* stream = nullptr;
  ConnectionBuffer* buffer = nullptr;
  RequestParser* parser = nullptr;
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds body_timeout{60000};
  bool http10 = false;
  bool head = false;
  bool body_taken = false;
  // A body follows the head and has not been read (it may be partly in
  // `buffer` already).
  bool body_unread = false;
  // Reading the body failed: what is left of it cannot be told from the
  // next request.
  bool body_failed = false;
  bool expect_continue = false;
  // The client went away while its body was read or its answer written:
  // nobody is left to answer.
  bool client_gone = false;
  // Told true while the body is awaited from the client, false once some
  // has come: a connection stalled in its body is as idle as one waiting
  // between requests, and may be closed to make room.
  std::function<void(bool)> awaiting_client;

  bool started = false;
  bool header_written = false;
  bool complete = false;
  bool finished = false;  // the application has returned: the channels are dead
  bool chunked = false;
  bool close_after = false;
  int status = 0;
  HeaderPairs headers;

  // Watching for the peer's departure (receive() after the body).
  bool peer_gone = false;
  // The peer has ended its input (a half-close, or a close not yet told
  // from one): only a reset is a departure now.
  bool input_ended = false;
  // The peer sent more bytes (a pipelined request): they stay unread for the
  // next request, so its departure can no longer be seen.
  bool pipelined = false;
  int watchers = 0;
  std::unique_ptr<asio::steady_timer> parked;  // where watchers wait once pipelined
};

// True when the socket is reset or closed both ways (not merely at the end
// of the peer's input).
bool socket_hung_up(int fd) {
  pollfd probe{.fd = fd, .events = POLLPRI, .revents = 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLERR | POLLHUP)) != 0;
}

// Looks at the socket without waiting: sets peer_gone, input_ended or
// pipelined from what it finds. Reads nothing (MSG_PEEK).
void probe_peer(Exchange& ex) {
  const int fd = ex.stream->socket().native_handle();
  if (!ex.input_ended) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      ex.pipelined = true;
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ex.peer_gone = true;
      return;
    }
    // The end of the peer's input is no departure: HTTP lets a client
    // half-close its side once its request is sent and still read the
    // answer. A client that closed its socket is found out when the answer
    // cannot be written.
    ex.input_ended = true;
  }
  if (socket_hung_up(fd)) ex.peer_gone = true;
}

// Waits until the peer has reset the connection, or the exchange has
// ended.
Task<void> wait_for_disconnect(std::shared_ptr<Exchange> exchange) {
  Exchange& ex = *exchange;
  ++ex.watchers;
  struct Leave {
    Exchange& ex;
    ~Leave() { --ex.watchers; }
  } leave{ex};
  // Bytes beyond this request already read from the socket: a pipelined
  // request.
  if (ex.buffer && ex.buffer->size() > 0) ex.pipelined = true;
  while (!ex.finished && !ex.peer_gone) {
    if (ex.pipelined) {
      if (!ex.parked) {
        ex.parked = std::make_unique<asio::steady_timer>(ex.stream->get_executor());
        ex.parked->expires_at(asio::steady_timer::time_point::max());
      }
      auto [ec] = co_await ex.parked->async_wait(use_tuple);
      (void)ec;
      co_await corvix::support::runtime::throw_if_cancelled();
      continue;
    }
    // What happened before the wait began raises no readiness edge.
    probe_peer(ex);
    if (ex.peer_gone || ex.pipelined) continue;
    const auto kind = ex.input_ended ? tcp::socket::wait_error : tcp::socket::wait_read;
    auto [ec] = co_await ex.stream->socket().async_wait(kind, use_tuple);
    co_await corvix::support::runtime::throw_if_cancelled();
    if (ex.finished) break;
    if (ec && ec != asio::error::operation_aborted) ex.peer_gone = true;
  }
}

Task<void> write_continue(Exchange& ex) {
  static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  ex.stream->expires_after(ex.write_timeout);
  auto [ec, written] = co_await asio::async_write(*ex.stream, asio::buffer(go_on), use_tuple);
  (void)written;
  ex.stream->expires_never();
  if (ec) {
    co_await corvix::support::runtime::throw_if_cancelled();
    ex.body_failed = true;
    ex.client_gone = true;
    throw ClientDisconnect("the client went away before sending its body: " + ec.message());
  }
}

bool is_http_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// Reads the rest of the body into the parser.
Task<void> read_body(Exchange& ex) {
  // A client that waits for leave to send its body (curl does for larger
  // bodies) gets it now that the body is wanted, never before: a refused
  // request is not sent at all.
  if (ex.expect_continue && !ex.header_written && !ex.http10) co_await write_continue(ex);
  ex.stream->expires_after(ex.body_timeout);
  boost::system::error_code ec;
  // Piece by piece, so that the connection counts as idle exactly while
  // it waits for the client.
  while (!ec && !ex.parser->is_done()) {
    // A stop that came while no read was under way cancelled none.
    co_await corvix::support::runtime::throw_if_cancelled();
    if (ex.awaiting_client) ex.awaiting_client(true);
    auto [read_error, n] = co_await bhttp::async_read_some(*ex.stream, *ex.buffer, *ex.parser, use_tuple);
    (void)n;
    if (ex.awaiting_client) ex.awaiting_client(false);
    ec = read_error;
  }
  ex.stream->expires_never();
  if (ec) {
    co_await corvix::support::runtime::throw_if_cancelled();
    ex.body_failed = true;
    if (ec == bhttp::error::body_limit) throw RequestBodyError(413, "Request body too large");
    if (is_http_error(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      throw RequestBodyError(400, "Bad Request");
    }
    ex.client_gone = true;
    throw ClientDisconnect("the client went away while sending its body: " + ec.message());
  }
  ex.body_unread = false;
}

// True when the rest of the body is already in the buffer, so that it can
// be dropped without reading from the peer.
bool body_buffered_whole(const Exchange& ex) {
  const auto remaining = ex.parser->content_length_remaining();
  return !ex.parser->chunked() && remaining && *remaining <= ex.buffer->size();
}

// Takes the rest of an unread body out of the buffer when it is all there;
// true when the request has been consumed whole.
bool drop_buffered_body(Exchange& ex) {
  if (!ex.body_unread || !body_buffered_whole(ex)) return !ex.body_unread;
  boost::system::error_code ec;
  while (!ex.parser->is_done() && ex.buffer->size() > 0) {
    const std::size_t used = ex.parser->put(ex.buffer->data(), ec);
    if (ec || used == 0) return false;
    ex.buffer->consume(used);
  }
  if (!ex.parser->is_done()) return false;
  ex.parser->get().body().clear();
  ex.body_unread = false;
  return true;
}

Task<Message> receive_message(std::shared_ptr<Exchange> exchange) {
  Message message;
  if (!exchange->body_taken && !exchange->finished) {
    exchange->body_taken = true;
    if (exchange->body_unread) co_await read_body(*exchange);
    message.type = "http.request";
    message.body = std::move(exchange->parser->get().body());
    message.more_body = false;
    co_return message;
  }
  co_await wait_for_disconnect(exchange);
  if (exchange->peer_gone) exchange->client_gone = true;
  message.type = "http.disconnect";
  co_return message;
}

// The application has returned: watchers still waiting are let go.
void end_exchange(Exchange& exchange) {
  exchange.finished = true;
  if (exchange.watchers == 0) return;
  boost::system::error_code ignored;
  exchange.stream->socket().cancel(ignored);
  if (exchange.parked) exchange.parked->cancel();
}

std::string header_block(Exchange& exchange) {
  bool has_length = false;
  bool has_encoding = false;
  std::string out = exchange.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(exchange.status);
  out += ' ';
  out += reason_phrase(exchange.status);
  out += "\r\n";
  for (const auto& [name, value] : exchange.headers) {
    const std::string lower = corvix::support::ascii_lower(name);
    if (lower == "content-length") has_length = true;
    if (lower == "transfer-encoding") has_encoding = true;
    if (lower == "connection" && corvix::support::ascii_lower(value) == "close") exchange.close_after = true;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!has_length && !has_encoding && status_has_body(exchange.status) && !exchange.head) {
    if (exchange.http10) {
      exchange.close_after = true;
    } else {
      exchange.chunked = true;
      out += "transfer-encoding: chunked\r\n";
    }
  }
  // The rest of an unread body would be taken for the next request.
  if (exchange.body_failed || (exchange.body_unread && !body_buffered_whole(exchange))) exchange.close_after = true;
  if (is_refusal(exchange.status)) exchange.close_after = true;
  if (exchange.close_after && !exchange.http10) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}

// The most one write hands the socket. A peer that reads fast takes
// megabytes in one write, and the loop would serve nobody else meanwhile.
constexpr std::size_t WRITE_SLICE_BYTES = 256 * 1024;

// From this size on a response body is freed on the blocking pool.
constexpr std::size_t LARGE_BODY_BYTES = 64 * 1024;

// Writes `parts` one after the other, in slices of at most
// WRITE_SLICE_BYTES (small parts share one), without copying them.
// REQUIRES: what `parts` views outlives the write.
Task<void> write_all(Exchange& exchange, std::vector<std::string_view> parts) {
  std::vector<std::string_view> rest;
  for (const std::string_view part : parts)
    if (!part.empty()) rest.push_back(part);
  std::vector<asio::const_buffer> slice;
  std::size_t next = 0;
  while (next < rest.size()) {
    slice.clear();
    std::size_t room = WRITE_SLICE_BYTES;
    while (next < rest.size() && room > 0) {
      std::string_view& part = rest[next];
      const std::size_t take = std::min(room, part.size());
      slice.emplace_back(part.data(), take);
      room -= take;
      part.remove_prefix(take);
      if (part.empty()) ++next;
    }
    exchange.stream->expires_after(exchange.write_timeout);
    auto [ec, n] = co_await asio::async_write(*exchange.stream, slice, use_tuple);
    exchange.stream->expires_never();
    if (ec) {
      co_await corvix::support::runtime::throw_if_cancelled();
      exchange.client_gone = true;
      throw ClientDisconnect("the client went away while the response was written: " + ec.message());
    }
  }
}

Task<void> send_message(std::shared_ptr<Exchange> exchange, Message message) {
  Exchange& ex = *exchange;
  if (ex.finished) throw UnexpectedMessage("Unexpected ASGI message '" + message.type + "' sent, after the request has ended.");
  if (message.type == "http.response.start") {
    if (ex.started) throw UnexpectedMessage("Expected ASGI message 'http.response.body', but got 'http.response.start'.");
    if (message.status < 100 || message.status > 999) throw UnexpectedMessage("Invalid HTTP status code " + std::to_string(message.status) + " in response.");
    for (const auto& [name, value] : message.headers) {
      if (!valid_header_name(name) || has_line_break(value)) throw UnexpectedMessage("Invalid HTTP header in response.");
    }
    ex.started = true;
    ex.status = message.status;
    ex.headers = std::move(message.headers);
    co_return;
  }
  if (message.type == "http.response.body") {
    if (!ex.started) throw UnexpectedMessage("Expected ASGI message 'http.response.start', but got 'http.response.body'.");
    if (ex.complete) throw UnexpectedMessage("Unexpected ASGI message 'http.response.body' sent, after response already completed.");
    std::string head;
    if (!ex.header_written) {
      head = header_block(ex);
      ex.header_written = true;
    }
    std::string_view body;
    std::string_view chunk_end;
    std::string_view last_chunk;
    const bool send_body = !ex.head && status_has_body(ex.status);
    if (send_body) {
      body = message.body;
      if (ex.chunked) {
        if (!message.body.empty()) {
          char size[24];
          const int len = std::snprintf(size, sizeof size, "%zx\r\n", message.body.size());
          head.append(size, static_cast<std::size_t>(len));
          chunk_end = "\r\n";
        }
        if (!message.more_body) last_chunk = "0\r\n\r\n";
      }
    }
    if (!message.more_body) ex.complete = true;
    // The body is written where it is: a large one is not copied on the loop.
    std::vector<std::string_view> parts{head, body, chunk_end, last_chunk};
    std::exception_ptr failure;
    try {
      co_await write_all(ex, std::move(parts));
    } catch (...) {
      failure = std::current_exception();
    }
    // Nor freed there: a large body is an answer's text made on the
    // blocking pool, and goes back to it.
    if (message.body.capacity() >= LARGE_BODY_BYTES)
      corvix::support::runtime::release_on_blocking_pool(std::move(message.body));
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  throw UnexpectedMessage("Unexpected ASGI message type '" + message.type + "'.");
}

Json endpoint_pair(const tcp::endpoint& endpoint) {
  Json pair = Json::array();
  pair.push_back(endpoint.address().to_string());
  pair.push_back(endpoint.port());
  return pair;
}

Task<void> write_plain(beast::tcp_stream& stream, int status, const std::string& text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                    "\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " + std::to_string(text.size()) +
                    "\r\nconnection: close\r\n\r\n" + text;
  stream.expires_after(std::chrono::seconds(5));
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
  (void)ec;
  (void)n;
  stream.expires_never();
}

// Closing a socket whose input was not read whole sends a reset, which may
// destroy the answer before the client has read it. So the sending side is
// shut first and what still comes in is read and dropped until the client
// closes too, `timeout` passes or `most` bytes have come.
Task<void> linger_close(beast::tcp_stream& stream, std::chrono::milliseconds timeout, std::size_t most) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(timeout);
  // What is dropped goes where the dropped input of every lingering
  // connection of this thread goes (the loop reads one at a time): a
  // lingering connection holds no buffer of its own.
  thread_local std::array<char, 16 * 1024> dropped;
  for (std::size_t total = 0; total <= most;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(dropped), use_tuple);
    if (ec) break;
    total += n;
  }
  stream.expires_never();
}

// Framing that must be refused (RFC 9112, sections 3.2 and 6.3), since
// where the request ends, or whom it is for, cannot be told as every proxy
// in front would tell it: a Transfer-Encoding whose last coding is not
// chunked (the bytes after the head would be served as a next request that
// a proxy took for this one's body), an HTTP/1.1 request naming no Host,
// and a request naming two.
bool framing_refused(const bhttp::request<bhttp::string_body>& request) {
  std::size_t hosts = 0;
  bool encoded = false;
  std::string_view last_coding;
  for (const auto& field : request) {
    if (field.name() == bhttp::field::host) {
      ++hosts;
    } else if (field.name() == bhttp::field::transfer_encoding) {
      encoded = true;
      std::string_view rest = field.value();
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view coding = corvix::support::trim_blanks(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!coding.empty()) last_coding = coding;
      }
    }
  }
  if (hosts > 1 || (hosts == 0 && request.version() >= 11)) return true;
  return encoded && !beast::iequals(last_coding, "chunked");
}

// How a connection goes on after one request.
struct AfterRequest {
  bool keep_alive = false;
  // Input of the request was left unread: close by linger_close.
  bool linger = false;
};

}  // namespace

Message response_start(int status, HeaderPairs headers) {
  Message message;
  message.type = "http.response.start";
  message.status = status;
  message.headers = std::move(headers);
  return message;
}

Message response_body(std::string body, bool more_body) {
  Message message;
  message.type = "http.response.body";
  message.body = std::move(body);
  message.more_body = more_body;
  return message;
}

Task<void> send_response(Send send, int status, HeaderPairs headers, std::string body) {
  headers.emplace_back("content-length", std::to_string(body.size()));
  Message start = response_start(status, std::move(headers));
  co_await send(std::move(start));
  Message last = response_body(std::move(body), false);
  co_await send(std::move(last));
}

Task<void> send_json(Send send, int status, Json value, HeaderPairs extra_headers) {
  HeaderPairs headers{{"content-type", "application/json"}};
  for (auto& pair : extra_headers) headers.push_back(std::move(pair));
  std::string text = corvix::support::dump_compact(value);
  co_await send_response(std::move(send), status, std::move(headers), std::move(text));
}

std::optional<std::string> scope_header(const Json& scope, std::string_view lower_name) {
  const auto it = scope.find("headers");
  if (it == scope.end() || !it->is_array()) return std::nullopt;
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
    if (corvix::support::ascii_lower(pair[0].get_ref<const std::string&>()) == lower_name) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

std::string scope_text(const Json& scope, const char* key) {
  const auto it = scope.find(key);
  if (it == scope.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<std::string> scope_peer_address(const Json& scope) {
  const auto client = scope.find("client");
  if (client == scope.end() || !client->is_array() || client->empty() || !(*client)[0].is_string()) return std::nullopt;
  return (*client)[0].get<std::string>();
}

bool scope_from_unix_socket(const Json& scope) {
  const auto client = scope.find("client");
  if (client != scope.end() && !client->is_null()) return false;
  const auto server = scope.find("server");
  return server != scope.end() && server->is_array() && server->size() == 2 && (*server)[0].is_string() &&
         (*server)[1].is_null();
}

bool scope_peer_is_local(const Json& scope) {
  if (scope_from_unix_socket(scope)) return true;
  const std::optional<std::string> peer = scope_peer_address(scope);
  if (!peer) return false;
  const std::optional<corvix::support::IpAddress> address = corvix::support::parse_ip_address(*peer);
  return address && corvix::support::is_loopback(*address);
}

std::size_t default_max_connections(std::uint64_t descriptor_limit) {
  // Unknown or unlimited: as many as a loop can sensibly juggle.
  constexpr std::uint64_t ceiling = 1u << 20;
  if (descriptor_limit == 0) return 1024;
  const std::uint64_t limit = std::min(descriptor_limit, ceiling);
  const std::uint64_t kept = std::min(limit / 2, std::max<std::uint64_t>(64, limit / 4));
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, limit - kept));
}

// ---- Mounts

namespace {

bool prefix_claims(std::string_view prefix, std::string_view path) {
  if (prefix.empty() || prefix == "/") return true;
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.back() == '/';
}

Task<void> not_found(Scope scope, Receive, Send send) {
  if (scope_text(*scope, "type") != "http") co_return;
  Json body = {{"detail", "Not Found"}};
  co_await send_json(std::move(send), 404, std::move(body));
}

Task<void> dispatch(std::shared_ptr<const std::vector<std::pair<std::string, App>>> mounts, App fallback, Scope scope,
                    Receive receive, Send send) {
  const std::string path = scope_text(*scope, "path");
  const App* chosen = nullptr;
  std::size_t best = 0;
  for (const auto& [prefix, app] : *mounts) {
    if (prefix_claims(prefix, path) && (!chosen || prefix.size() > best)) {
      chosen = &app;
      best = prefix.size();
    }
  }
  if (!chosen) chosen = &fallback;
  co_await (*chosen)(std::move(scope), std::move(receive), std::move(send));
}

}  // namespace

Mounts& Mounts::mount(std::string prefix, App app) {
  mounts_.emplace_back(std::move(prefix), std::move(app));
  return *this;
}

Mounts& Mounts::fallback(App app) {
  fallback_ = std::move(app);
  return *this;
}

App Mounts::app() const {
  auto mounts = std::make_shared<const std::vector<std::pair<std::string, App>>>(mounts_);
  App fallback = fallback_ ? fallback_ : App(not_found);
  return [mounts, fallback](Scope scope, Receive receive, Send send) {
    return dispatch(mounts, fallback, std::move(scope), std::move(receive), std::move(send));
  };
}

// ---- HttpServer

namespace {

// What a connection's buffer holds beyond the bound of a head.
constexpr std::size_t READ_AHEAD_BYTES = 1024;

// The first pause after a failed accept, and the longest.
constexpr std::chrono::milliseconds ACCEPT_RETRY_FIRST{10};
constexpr std::chrono::milliseconds ACCEPT_RETRY_MOST{1000};
// A failed accept is logged at most this often.
constexpr std::chrono::seconds ACCEPT_LOG_EVERY{1};

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE);
}

std::optional<PeerAddress> system_peer(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return PeerAddress{.address = remote.address().to_string(), .port = remote.port()};
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  App app;
  HttpServerOptions options;
  std::optional<Executor> executor;
  std::unique_ptr<tcp::acceptor> acceptor;
  int port = 0;
  std::size_t max_connections = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> most_open{0};
  std::atomic<std::size_t> unnamed{0};
  std::atomic<std::size_t> evicted{0};
  std::atomic<std::size_t> accept_failures{0};
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, TaskHandle<void>> connections;  // loop thread only

  // Connections that may be closed to make room (waiting for a request,
  // or lingering after one), oldest first. Loop thread only.
  std::uint64_t next_idle = 0;
  std::map<std::uint64_t, std::pair<std::uint64_t, beast::tcp_stream*>> idle;  // idle number -> (id, stream)
  std::unordered_map<std::uint64_t, std::uint64_t> idle_number;                // id -> idle number
  // Where the accept loop waits for a connection to end, at the cap.
  std::unique_ptr<asio::steady_timer> room;
  bool waiting_for_room = false;
  // The accept loop waits, at the cap, for a connection to come.
  bool waiting_for_arrival = false;
  // A connection waits for room and none is idle: the next to fall idle
  // gives its place up.
  bool idle_wanted = false;

  std::optional<std::chrono::steady_clock::time_point> last_accept_log;
  std::size_t unlogged_accept_failures = 0;

  void mark_idle(std::uint64_t id, beast::tcp_stream& stream) {
    mark_busy(id);
    const std::uint64_t number = next_idle++;
    idle.emplace(number, std::make_pair(id, &stream));
    idle_number.emplace(id, number);
    if (idle_wanted) room_made();
  }
  void mark_busy(std::uint64_t id) {
    const auto it = idle_number.find(id);
    if (it == idle_number.end()) return;
    idle.erase(it->second);
    idle_number.erase(it);
  }
  // Closes the connection idle longest; false when none is idle. Its
  // descriptor is free at once; its task ends soon after.
  bool evict_oldest_idle() {
    if (idle.empty()) return false;
    const auto [id, stream] = idle.begin()->second;
    mark_busy(id);
    boost::system::error_code ignored;
    stream->socket().close(ignored);
    ++evicted;
    return true;
  }
  void room_made() {
    if (waiting_for_room && room) room->cancel();
    if (waiting_for_arrival && acceptor) {
      boost::system::error_code ignored;
      acceptor->cancel(ignored);
    }
  }
  // Returns once a connection waits to be accepted, room is made, or the
  // listener is closed.
  Task<void> wait_for_arrival() {
    waiting_for_arrival = true;
    auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, use_tuple);
    (void)ec;
    waiting_for_arrival = false;
    co_await corvix::support::runtime::throw_if_cancelled();
  }
  Task<void> wait_for_room() {
    if (!room) room = std::make_unique<asio::steady_timer>(*executor);
    room->expires_at(asio::steady_timer::time_point::max());
    waiting_for_room = true;
    auto [ec] = co_await room->async_wait(use_tuple);
    (void)ec;
    waiting_for_room = false;
    co_await corvix::support::runtime::throw_if_cancelled();
  }
  void log_accept_failure(const boost::system::error_code& ec) {
    ++accept_failures;
    const auto now = std::chrono::steady_clock::now();
    if (last_accept_log && now - *last_accept_log < ACCEPT_LOG_EVERY) {
      ++unlogged_accept_failures;
      return;
    }
    std::string text = ec.message();
    if (unlogged_accept_failures > 0) {
      text += " (" + std::to_string(unlogged_accept_failures) + " more since the last report)";
    }
    server_log().warning("accept failed: %s", text);
    last_accept_log = now;
    unlogged_accept_failures = 0;
  }

  Task<void> serve_connection(tcp::socket socket, std::uint64_t id);
  Task<AfterRequest> handle_request(std::uint64_t id, beast::tcp_stream& stream, ConnectionBuffer& buffer,
                                    RequestParser& parser, const Json& client, const Json& server);
};

HttpServer::HttpServer(App app, HttpServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->app = std::move(app);
  impl_->options = std::move(options);
}

HttpServer::~HttpServer() = default;

void HttpServer::listen(Executor executor) {
  impl_->executor = executor;
  const asio::ip::address address = asio::ip::make_address(impl_->options.host);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(impl_->options.port));
  auto acceptor = std::make_unique<tcp::acceptor>(executor);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  impl_->port = acceptor->local_endpoint().port();
  impl_->acceptor = std::move(acceptor);
  impl_->max_connections = impl_->options.max_connections > 0
                               ? impl_->options.max_connections
                               : default_max_connections(corvix::support::open_file_limit());
}

int HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::max_connections() const { return impl_->max_connections; }

HttpServerStats HttpServer::stats() const {
  return HttpServerStats{.accepted = impl_->accepted.load(),
                         .open = impl_->open.load(),
                         .most_open = impl_->most_open.load(),
                         .unnamed = impl_->unnamed.load(),
                         .evicted = impl_->evicted.load(),
                         .accept_failures = impl_->accept_failures.load()};
}

void HttpServer::stop() {
  auto impl = impl_;
  if (impl->stopping.exchange(true)) return;
  if (!impl->executor) return;
  asio::post(*impl->executor, [impl] {
    boost::system::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
    impl->room_made();
  });
}

Task<void> HttpServer::serve() {
  auto impl = impl_;
  if (!impl->acceptor) throw std::logic_error("HttpServer::serve before listen");
  std::exception_ptr failure;
  try {
    std::chrono::milliseconds retry = ACCEPT_RETRY_FIRST;
    while (!impl->stopping) {
      // A cancel that came while no operation was under way (an accept done
      // and waiting to resume this task) cancelled nothing: it is found here
      // before the next wait, or the server would wait for another
      // connection to notice it.
      co_await corvix::support::runtime::throw_if_cancelled();
      if (impl->open.load() >= impl->max_connections) {
        // Full: idle connections keep their places until another connection
        // comes for one; it waits in the listen queue meanwhile.
        co_await impl->wait_for_arrival();
        if (impl->stopping || impl->open.load() < impl->max_connections) continue;
        // Room comes when the evicted connection has ended; with none idle,
        // when any connection ends or the next one falls idle.
        if (!impl->evict_oldest_idle()) impl->idle_wanted = true;
        co_await impl->wait_for_room();
        impl->idle_wanted = false;
        continue;
      }
      tcp::socket socket(*impl->executor);
      auto [ec] = co_await impl->acceptor->async_accept(socket, use_tuple);
      if (ec) {
        if (impl->stopping) break;
        co_await corvix::support::runtime::throw_if_cancelled();
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        impl->log_accept_failure(ec);
        // Out of descriptors: an idle connection gives its own up at once.
        if (out_of_descriptors(ec) && impl->evict_oldest_idle()) continue;
        // Else let connections end, pausing longer each time in a row.
        co_await corvix::support::runtime::sleep_for(retry);
        retry = std::min(retry * 2, ACCEPT_RETRY_MOST);
        continue;
      }
      retry = ACCEPT_RETRY_FIRST;
      // Counted here, not when its task starts: the cap is checked again
      // before that.
      ++impl->accepted;
      const std::size_t now_open = ++impl->open;
      for (std::size_t most = impl->most_open.load();
           now_open > most && !impl->most_open.compare_exchange_weak(most, now_open);) {
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const std::uint64_t id = impl->next_id++;
      Task<void> connection = impl->serve_connection(std::move(socket), id);
      impl->connections.emplace(id, corvix::support::runtime::spawn(std::move(connection)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  impl->stopping = true;
  boost::system::error_code ignored;
  impl->acceptor->close(ignored);
  std::vector<TaskHandle<void>> open;
  for (auto& [id, handle] : impl->connections) open.push_back(handle);
  for (auto& handle : open) handle.cancel();
  for (auto& handle : open) {
    try {
      co_await handle.join();
    } catch (...) {
    }
  }
  // Timers belong to the loop, which may end before this server does.
  impl->room.reset();
  if (failure) std::rethrow_exception(failure);
}

Task<int> serve_until_signal(HttpServer& server) {
  // Cancelling serve() closes the listener and every connection.
  auto serving = corvix::support::runtime::spawn(server.serve());
  co_return co_await corvix::support::runtime::join_until_signal(std::move(serving));
}

Task<void> HttpServer::Impl::serve_connection(tcp::socket socket, std::uint64_t id) {
  auto self = shared_from_this();
  struct Forget {
    Impl* impl;
    std::uint64_t id;
    ~Forget() {
      impl->mark_busy(id);
      --impl->open;
      impl->connections.erase(id);
      impl->room_made();
    }
  } forget{this, id};

  // Who the peer is decides what it may do (trusted peers, local callers).
  // One that cannot be named (a client that reset the connection before it
  // was accepted) is not served rather than taken for someone else.
  const std::optional<PeerAddress> peer = options.peer_reader ? options.peer_reader(socket.native_handle())
                                                              : system_peer(socket);
  if (!peer) {
    ++unnamed;
    server_log().debug("connection closed unserved: its peer address cannot be read");
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  Json client = Json::array();
  client.push_back(peer->address);
  client.push_back(peer->port);
  Json server = nullptr;
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (!ec) server = endpoint_pair(local);

  beast::tcp_stream stream(std::move(socket));
  // Room for a head at its bound and a little more: reading never fills
  // the buffer past what the parser may need.
  ConnectionBuffer buffer(options.max_header_bytes + READ_AHEAD_BYTES);
  bool linger = false;
  for (;;) {
    // A stop that came between two reads cancelled no operation: without
    // this, the connection would notice it only at its idle time-out.
    if (stopping) break;
    co_await corvix::support::runtime::throw_if_cancelled();
    // Between requests a connection keeps no more than a small buffer.
    if (buffer.size() == 0 && buffer.capacity() >= ConnectionBufferAllocator::MAPPED_FROM) buffer.shrink_to_fit();
    RequestParser parser;
    parser.body_limit(options.max_body_bytes);
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    stream.expires_after(options.idle_timeout);
    mark_idle(id, stream);
    auto [read_error, header_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)header_bytes;
    mark_busy(id);
    stream.expires_never();
    if (read_error) {
      if (read_error == bhttp::error::header_limit || read_error == bhttp::error::buffer_overflow) {
        co_await write_plain(stream, 431, "Request Header Fields Too Large");
        linger = true;
      } else if (read_error == bhttp::error::body_limit) {
        co_await write_plain(stream, 413, "Request body too large");
        linger = true;
      } else if (is_http_error(read_error) && read_error != bhttp::error::end_of_stream &&
                 read_error != bhttp::error::partial_message) {
        co_await write_plain(stream, 400, "Bad Request");
        linger = true;
      }
      break;
    }
    if (framing_refused(parser.get())) {
      co_await write_plain(stream, 400, "Bad Request");
      linger = true;
      break;
    }
    const AfterRequest after = co_await handle_request(id, stream, buffer, parser, client, server);
    linger = after.linger;
    if (!after.keep_alive || stopping) break;
  }
  if (linger && stream.socket().is_open() && !stopping) {
    buffer.clear();
    buffer.shrink_to_fit();
    mark_idle(id, stream);
    co_await linger_close(stream, options.linger_timeout, options.max_body_bytes);
    mark_busy(id);
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

Task<AfterRequest> HttpServer::Impl::handle_request(std::uint64_t id, beast::tcp_stream& stream,
                                                    ConnectionBuffer& buffer, RequestParser& parser, const Json& client,
                                                    const Json& server) {
  auto& request = parser.get();
  const std::string target(request.target());
  const std::size_t question = target.find('?');
  const std::string raw_path = target.substr(0, question);
  const std::string query = question == std::string::npos ? "" : target.substr(question + 1);

  auto scope = std::make_shared<Json>(Json::object());
  Json& s = *scope;
  // Room for the members below and for what middlewares add (the identity
  // keys), so that none of them moves the members already there.
  s.get_ref<Json::object_t&>().reserve(24);
  s["type"] = "http";
  s["http_version"] = request.version() == 10 ? "1.0" : "1.1";
  s["method"] = std::string(request.method_string());
  s["scheme"] = "http";
  s["path"] = corvix::support::percent_decode_bytes(raw_path);
  s["raw_path"] = raw_path;
  s["query_string"] = query;
  s["root_path"] = "";
  Json headers = Json::array();
  corvix::mcp::context::HeaderList header_list;
  for (const auto& field : request) {
    std::string name = corvix::support::ascii_lower(field.name_string());
    std::string value(field.value());
    header_list.emplace_back(name, value);
    Json pair = Json::array();
    pair.push_back(std::move(name));
    pair.push_back(std::move(value));
    headers.push_back(std::move(pair));
  }
  s["headers"] = std::move(headers);
  if (!client.is_null()) s["client"] = client;
  if (!server.is_null()) s["server"] = server;

  auto exchange = std::make_shared<Exchange>();
  exchange->stream = &stream;
  exchange->buffer = &buffer;
  exchange->parser = &parser;
  exchange->write_timeout = options.write_timeout;
  exchange->body_timeout = options.idle_timeout;
  exchange->http10 = request.version() == 10;
  exchange->head = request.method() == bhttp::verb::head;
  exchange->body_unread = !parser.is_done();
  const auto expect = request.find(bhttp::field::expect);
  exchange->expect_continue =
      expect != request.end() && corvix::support::ascii_lower(expect->value()) == "100-continue";
  exchange->awaiting_client = [this, id, &stream](bool waiting) {
    if (waiting) {
      mark_idle(id, stream);
    } else {
      mark_busy(id);
    }
  };

  Receive receive = [exchange]() { return receive_message(exchange); };
  Send send = [exchange](Message message) { return send_message(exchange, std::move(message)); };

  const auto scope_token = corvix::mcp::context::set_mcp_request_scope(scope);
  const auto headers_token = corvix::mcp::context::set_mcp_request_headers(std::move(header_list));
  std::exception_ptr failure;
  try {
    co_await app(scope, std::move(receive), std::move(send));
  } catch (...) {
    failure = std::current_exception();
  }
  end_exchange(*exchange);
  corvix::mcp::context::reset_mcp_request_headers(headers_token);
  corvix::mcp::context::reset_mcp_request_scope(scope_token);

  // Whatever of the request is left unread cannot be told from the next
  // one: unless it is all in the buffer already, the connection ends.
  AfterRequest after{.keep_alive = false, .linger = exchange->body_failed || !drop_buffered_body(*exchange)};
  if (failure) {
    if (corvix::support::runtime::is_cancelled(failure)) std::rethrow_exception(failure);
    int status = 500;
    std::string text = "Internal Server Error";
    try {
      std::rethrow_exception(failure);
    } catch (const ClientDisconnect&) {
      after.linger = false;
      co_return after;
    } catch (const RequestBodyError& e) {
      status = e.status();
      text = e.what();
    } catch (const std::exception& e) {
      server_log().error("Exception in ASGI application: %s", e.what());
    } catch (...) {
      server_log().error("Exception in ASGI application: %s", "unknown error");
    }
    // A body refusal overrides a response begun but not yet written.
    if (status == 500 ? !exchange->started : !exchange->header_written) co_await write_plain(stream, status, text);
    co_return after;
  }
  if (!exchange->started) {
    // The client left (while its body was read, or the application saw it
    // go and gave up): nobody waits for an answer.
    if (exchange->client_gone) {
      after.linger = false;
      co_return after;
    }
    server_log().error("ASGI callable returned without starting response.");
    co_await write_plain(stream, 500, "Internal Server Error");
    co_return after;
  }
  if (!exchange->complete) co_return after;
  // After a refusal what the client sent further is dropped, not served;
  // the connection lingers as an idle one, so it holds no place wanted.
  if (is_refusal(exchange->status) && !exchange->client_gone) after.linger = true;
  after.keep_alive = !after.linger && request.keep_alive() && !exchange->close_after;
  co_return after;
}

}  // namespace corvix::http
