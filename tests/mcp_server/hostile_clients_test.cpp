// The HTTP server under callers that pass for someone else or hold what it
// has: peers it cannot name, bodies of refused requests, idle connections
// at the cap, malformed and oversized bodies, and clients that half-close.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "corvix/http/server.h"
#include "corvix/support/runtime/event_loop.h"
#include "corvix/support/text.h"
#include "testing_mcp/mcp_fixtures.h"

namespace corvix::http {
namespace {

using corvix::support::runtime::EventLoop;
using corvix::testing::connect_loopback;
using corvix::testing::http_request;
using corvix::testing::parse_raw_response;
using corvix::testing::raw_exchange;
using corvix::testing::RawResponse;
using corvix::testing::ServedApp;
using namespace std::chrono_literals;

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until the server closes or `timeout` passes; what came.
std::string read_all(int fd, std::chrono::seconds timeout = 5s) {
  timeval limit{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string raw;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  return raw;
}

// Reads one response head (up to the blank line) or until `timeout`.
std::string read_head(int fd, std::chrono::seconds timeout = 5s) {
  timeval limit{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string raw;
  char c;
  while (raw.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) raw += c;
  return raw;
}

// Reads one response delimited by its content-length (or what came
// until `timeout`).
std::string read_one_response(int fd, std::chrono::seconds timeout = 5s) {
  std::string raw = read_head(fd, timeout);
  const std::string lower = corvix::support::ascii_lower(raw);
  const std::size_t at = lower.find("content-length: ");
  if (at == std::string::npos) return raw;
  std::size_t left = std::stoul(raw.substr(at + 16));
  char buffer[8192];
  for (ssize_t n; left > 0 && (n = ::recv(fd, buffer, std::min(left, sizeof buffer), 0)) > 0;) {
    raw.append(buffer, static_cast<std::size_t>(n));
    left -= static_cast<std::size_t>(n);
  }
  return raw;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void reset(int fd) {
  linger hard{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

template <class Predicate>
void wait_until(Predicate done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(2ms);
}

// Refuses without reading the body unless the request carries x-key; else
// answers the size of the body it read. At /ignore it answers 202 without
// reading the body, and without refusing.
App keyed_upload(std::shared_ptr<std::atomic<int>> bodies_read) {
  return [bodies_read](Scope scope, Receive receive, Send send) -> Task<void> {
    if (scope_text(*scope, "path") == "/ignore") {
      HeaderPairs headers{{"content-type", "text/plain"}};
      co_await send_response(send, 202, std::move(headers), std::string("ignored"));
      co_return;
    }
    if (!scope_header(*scope, "x-key")) {
      HeaderPairs headers{{"content-type", "text/plain"}};
      co_await send_response(send, 401, std::move(headers), std::string("key required"));
      co_return;
    }
    Message body = co_await receive();
    ++*bodies_read;
    HeaderPairs headers{{"content-type", "text/plain"}};
    co_await send_response(send, 200, std::move(headers), std::to_string(body.body.size()));
  };
}

// A client that resets its connection right after sending its request,
// before the server accepts it, has no peer address the server could read.
// Serving it anyway would leave its scope without a peer, which identity
// checks could take for a local one.
TEST(UnnamedPeers, AreClosedUnserved) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  App app = [calls](Scope scope, Receive, Send send) -> Task<void> {
    ++*calls;
    Json seen = {{"client", scope->contains("client") ? (*scope)["client"] : Json(nullptr)}};
    co_await send_json(send, 200, std::move(seen));
  };
  EventLoop loop;
  HttpServer server(app, {});
  server.listen(loop.executor());
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_loopback(server.port());
    send_all(fd, http_request("GET", "/who", {"X-Vantry-User-Email: boss@example.com"}));
    reset(fd);
  }
  auto serving = loop.spawn(server.serve());
  wait_until([&] { return server.stats().accepted == 3 && server.stats().open == 0; });
  EXPECT_EQ(server.stats().unnamed, 3u);
  EXPECT_EQ(calls->load(), 0);

  const RawResponse named = raw_exchange(server.port(), http_request("GET", "/who"));
  EXPECT_EQ(named.status, 200);
  EXPECT_NE(named.body.find("127.0.0.1"), std::string::npos) << named.body;
  EXPECT_EQ(calls->load(), 1);
  server.stop();
  serving.wait();
}

TEST(UnnamedPeers, ThePeerSeamNamesThePeer) {
  auto seen = std::make_shared<Json>();
  App app = [seen](Scope scope, Receive, Send send) -> Task<void> {
    *seen = (*scope)["client"];
    co_await send_response(send, 204, HeaderPairs(), std::string());
  };
  ServedApp elsewhere(app, {.peer_reader = [](int) { return std::optional<PeerAddress>({"203.0.113.9", 4711}); }});
  EXPECT_EQ(raw_exchange(elsewhere.port(), http_request("GET", "/")).status, 204);
  EXPECT_EQ(*seen, Json::array({"203.0.113.9", 4711}));
  ServedApp nobody(app, {.peer_reader = [](int) { return std::optional<PeerAddress>(); }});
  EXPECT_THROW(raw_exchange(nobody.port(), http_request("GET", "/")), std::runtime_error);
}

// A refusal costs the server neither the body's memory nor the time it
// takes to arrive: many clients announcing large bodies and sending a
// little are all answered at once, and none is told to go on.
TEST(UnreadBodies, RefusedRequestsAreAnsweredWithoutReadingTheirBodies) {
  auto bodies_read = std::make_shared<std::atomic<int>>(0);
  ServedApp served(keyed_upload(bodies_read), {.linger_timeout = 200ms});
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000000\r\n";
  std::vector<int> clients;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_loopback(served.port());
    clients.push_back(fd);
    send_all(fd, head + (i % 2 ? "Expect: 100-continue\r\n\r\n" : "\r\n" + std::string(64 * 1024, 'x')));
  }
  bool answered = true;
  for (const int fd : clients) {
    const std::string answer = answered ? read_head(fd, 3s) : "";
    answered = answered && answer.rfind("HTTP/1.1 401", 0) == 0;
    EXPECT_TRUE(answered) << answer;
    EXPECT_NE(answer.find("connection: close"), std::string::npos) << answer;
    ::close(fd);
  }
  EXPECT_EQ(bodies_read->load(), 0);

  // The body is read, and a waiting client told to go on, only when the
  // application asks for it.
  const int keyed = connect_loopback(served.port());
  send_all(keyed, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: k\r\nConnection: close\r\n"
                  "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_EQ(read_head(keyed), "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(keyed, std::string(100000, 'y'));
  const RawResponse uploaded = parse_raw_response(read_all(keyed));
  ::close(keyed);
  EXPECT_EQ(uploaded.status, 200);
  EXPECT_EQ(uploaded.body, "100000");
  EXPECT_EQ(bodies_read->load(), 1);
}

// A request answered (not refused) without reading its small body, which
// came with its head, keeps its connection: the body is dropped from what
// was already read.
TEST(UnreadBodies, ABodyAlreadyReceivedIsDroppedAndTheConnectionKept) {
  auto bodies_read = std::make_shared<std::atomic<int>>(0);
  ServedApp served(keyed_upload(bodies_read));
  const int fd = connect_loopback(served.port());
  send_all(fd, "POST /ignore HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello" +
                   http_request("POST", "/upload", {"X-Key: k"}, "again"));
  const std::string raw = read_all(fd);
  ::close(fd);
  const RawResponse first = parse_raw_response(raw);
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.header("connection"), std::nullopt);
  const RawResponse second = parse_raw_response(raw.substr(raw.find("ignored") + 7));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "5");
}

// A body that turns out too large or malformed once it is read is the
// server's to answer, and its connection is closed.
TEST(UnreadBodies, BodiesTooLargeOrMalformedAreRefusedWhenRead) {
  auto bodies_read = std::make_shared<std::atomic<int>>(0);
  ServedApp served(keyed_upload(bodies_read), {.max_body_bytes = 1024});
  const std::string chunked = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: k\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"announced too large", http_request("POST", "/upload", {"X-Key: k"}, std::string(2048, 'z')), 413},
      {"chunks too large", chunked + "800\r\n" + std::string(2048, 'z') + "\r\n0\r\n\r\n", 413},
      {"bad chunk size", chunked + "zz\r\nabc\r\n0\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    const RawResponse answer = raw_exchange(served.port(), c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.header("connection"), "close") << c.name;
  }
  EXPECT_EQ(bodies_read->load(), 0);
  EXPECT_EQ(raw_exchange(served.port(), http_request("POST", "/upload", {"X-Key: k"}, "fits")).body, "4");
}

// At the cap, connections that only wait make room for new ones, so clients
// that hold connections open cannot shut others out.
TEST(ConnectionCap, IdleConnectionsMakeRoomForNewOnes) {
  auto bodies_read = std::make_shared<std::atomic<int>>(0);
  ServedApp served(keyed_upload(bodies_read), {.max_connections = 4});
  std::vector<int> idle;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) idle.push_back(connect_loopback(served.port()));
    // Half of them have begun a request head and stopped.
    // (Any of them may have been closed to make room already.)
    for (std::size_t i = idle.size() - 5; i < idle.size(); ++i) ::send(idle[i], "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
    const RawResponse answer = raw_exchange(served.port(), http_request("POST", "/upload", {"X-Key: k"}, "abc"));
    EXPECT_EQ(answer.status, 200) << round;
  }
  for (const int fd : idle) ::close(fd);
  // The server never held more than its cap.
  EXPECT_GT(served.stats().evicted, 0u);
  EXPECT_LE(served.stats().most_open, 4u);
}

// A connection whose application is still working is never closed to make
// room: new clients wait for it in the listen queue.
TEST(ConnectionCap, BusyConnectionsAreKept) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  App app = [release](Scope scope, Receive, Send send) -> Task<void> {
    while (scope_text(*scope, "path") == "/busy" && !*release) co_await corvix::support::runtime::sleep_for(5ms);
    HeaderPairs headers{{"content-type", "text/plain"}};
    co_await send_response(send, 200, std::move(headers), scope_text(*scope, "path"));
  };
  ServedApp served(app, {.max_connections = 1});
  std::string busy_answer;
  std::thread busy([&] { busy_answer = raw_exchange(served.port(), http_request("GET", "/busy")).body; });
  wait_until([&] { return served.stats().open == 1; });
  std::thread waiting([&] { EXPECT_EQ(raw_exchange(served.port(), http_request("GET", "/next")).body, "/next"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(served.stats().accepted, 1u);
  *release = true;
  busy.join();
  waiting.join();
  EXPECT_EQ(busy_answer, "/busy");
  EXPECT_EQ(served.stats().evicted, 0u);
}

// Idle keep-alive clients keep their connections at the cap until another
// connection comes for a place; then the one idle longest makes room.
TEST(ConnectionCap, IdleConnectionsKeepTheirPlaceUntilAnotherComes) {
  auto bodies_read = std::make_shared<std::atomic<int>>(0);
  ServedApp served(keyed_upload(bodies_read), {.max_connections = 2});
  const std::string request = "POST /upload HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nContent-Length: 3\r\n\r\nabc";
  const int first = connect_loopback(served.port());
  send_all(first, request);
  EXPECT_EQ(parse_raw_response(read_one_response(first)).body, "3");
  const int second = connect_loopback(served.port());
  send_all(second, request);
  EXPECT_EQ(parse_raw_response(read_one_response(second)).body, "3");

  // At the cap, and nobody waits for a place: both keep theirs.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(served.stats().evicted, 0u);
  send_all(first, request);
  EXPECT_EQ(read_one_response(first).rfind("HTTP/1.1 200", 0), 0u);

  // A third comes: the one idle longest makes room for it.
  EXPECT_EQ(raw_exchange(served.port(), http_request("POST", "/upload", {"X-Key: k"}, "abc")).status, 200);
  EXPECT_EQ(served.stats().evicted, 1u);
  EXPECT_EQ(read_all(second, 2s), "");
  ::close(first);
  ::close(second);
}

// A connection stalled in the middle of a body the application asked for
// waits on its client as an idle one does: it makes room for a new one.
TEST(ConnectionCap, ConnectionsStalledInABodyMakeRoomForNewOnes) {
  auto reading = std::make_shared<std::atomic<int>>(0);
  App app = [reading](Scope, Receive receive, Send send) -> Task<void> {
    ++*reading;
    Message body = co_await receive();
    HeaderPairs headers{{"content-type", "text/plain"}};
    co_await send_response(send, 200, std::move(headers), std::to_string(body.body.size()));
  };
  ServedApp served(app, {.idle_timeout = 10s, .max_connections = 2});
  std::vector<int> stalled;
  for (int i = 0; i < 2; ++i) {
    const int fd = connect_loopback(served.port());
    send_all(fd, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nsome of it");
    stalled.push_back(fd);
    wait_until([&] { return reading->load() == i + 1; });
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(served.port(), http_request("POST", "/upload", {}, "abc")).body, "3");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(served.stats().evicted, 1u);
  for (const int fd : stalled) ::close(fd);
}

TEST(ConnectionCap, DefaultsLeaveDescriptorsForOutboundWork) {
  EXPECT_EQ(default_max_connections(1024), 768u);
  EXPECT_EQ(default_max_connections(64), 32u);
  EXPECT_EQ(default_max_connections(200), 136u);
  EXPECT_EQ(default_max_connections(1048576), 786432u);
  EXPECT_GT(default_max_connections(0), 0u);
  ServedApp served([](Scope, Receive, Send send) -> Task<void> {
    co_await send_response(send, 204, HeaderPairs(), std::string());
  });
  EXPECT_GT(served.max_connections(), 0u);
}

// The end of a client's input after its request is no departure: a client
// that half-closes gets its answer, and only a reset counts as leaving.
TEST(HalfClose, TheClientStillGetsItsAnswer) {
  struct Seen {
    std::atomic<int> disconnects{0};
  };
  auto seen = std::make_shared<Seen>();
  App app = [seen](Scope, Receive receive, Send send) -> Task<void> {
    co_await receive();
    auto watch = [seen, receive]() -> Task<void> {
      if ((co_await receive()).type == "http.disconnect") ++seen->disconnects;
    };
    auto watching = corvix::support::runtime::spawn(watch());
    co_await corvix::support::runtime::sleep_for(50ms);
    HeaderPairs headers{{"content-type", "text/plain"}};
    co_await send_response(send, 200, std::move(headers), std::string("answer"));
    watching.cancel();
    try {
      co_await watching.join();
    } catch (...) {
    }
  };
  ServedApp served(app);
  for (const bool with_body : {false, true}) {
    const int fd = connect_loopback(served.port());
    send_all(fd, with_body ? http_request("POST", "/", {}, "payload") : http_request("GET", "/"));
    ::shutdown(fd, SHUT_WR);
    const RawResponse answer = parse_raw_response(read_all(fd));
    ::close(fd);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "answer");
  }
  EXPECT_EQ(seen->disconnects.load(), 0);
}

// A client that sends request after request without reading the answers
// cannot hold its connection by letting them wait to be written: the
// connection ends after the first refusal, and while what the client sends
// further is dropped it counts as idle, so a caller with the key gets its
// place at once.
TEST(Refusals, EndTheConnectionSoUnreadAnswersHoldNoPlace) {
  // Refuses with an error page of some size, so that answers left unread
  // soon fill what the sockets buffer.
  App app = [](Scope scope, Receive, Send send) -> Task<void> {
    HeaderPairs headers{{"content-type", "text/plain"}};
    if (!scope_header(*scope, "x-key")) {
      co_await send_response(send, 404, std::move(headers), std::string(8 * 1024, 'x'));
      co_return;
    }
    co_await send_response(send, 200, std::move(headers), std::string("ok"));
  };
  ServedApp served(app, {.write_timeout = 8s, .max_connections = 2, .linger_timeout = 8s});
  std::string pipelined;
  for (int i = 0; i < 800; ++i) pipelined += "GET /page HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<int> pipeliners;
  for (int i = 0; i < 2; ++i) {
    const int fd = connect_loopback(served.port());
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_all(fd, pipelined);
    pipeliners.push_back(fd);
  }
  wait_until([&] { return served.stats().accepted == 2; });

  const auto started = std::chrono::steady_clock::now();
  const RawResponse keyed = raw_exchange(served.port(), http_request("GET", "/", {"X-Key: k"}));
  EXPECT_EQ(keyed.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  for (const int fd : pipeliners) {
    const std::string answers = read_all(fd, 3s);
    EXPECT_EQ(count_of(answers, "HTTP/1.1 404"), 1u);
    EXPECT_NE(answers.find("connection: close"), std::string::npos);
    ::close(fd);
  }
}

// Framing a proxy in front may read otherwise is refused with 400 and the
// connection closed: the bytes after the head are never served as a
// request of their own.
TEST(Framing, AmbiguousRequestsAreRefusedAndWhatFollowsIsNotServed) {
  struct Counts {
    std::atomic<int> first{0};
    std::atomic<int> smuggled{0};
  };
  auto counts = std::make_shared<Counts>();
  App app = [counts](Scope scope, Receive receive, Send send) -> Task<void> {
    ++(scope_text(*scope, "path") == "/smuggled" ? counts->smuggled : counts->first);
    Message body = co_await receive();
    HeaderPairs headers{{"content-type", "text/plain"}};
    co_await send_response(send, 200, std::move(headers), std::to_string(body.body.size()));
  };
  ServedApp served(app);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // without the blank line
    std::string body;
    int status;
  };
  const std::string post = "POST /first HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
  const std::vector<Case> cases = {
      {"a coding after chunked", post + "Transfer-Encoding: chunked, identity", "0\r\n\r\n", 400},
      {"an unknown last coding", post + "Transfer-Encoding: xchunked", "", 400},
      {"a second field ending the codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity", "",
       400},
      {"no Host", "POST /first HTTP/1.1\r\nConnection: close\r\nContent-Length: 0", "", 400},
      {"two Hosts", post + "Host: other.example\r\nContent-Length: 0", "", 400},
      {"chunked last, in capitals", post + "Transfer-Encoding: Chunked", "3\r\nabc\r\n0\r\n\r\n", 200},
      {"no Host in HTTP/1.0", "POST /first HTTP/1.0\r\nContent-Length: 3", "abc", 200},
  };
  for (const Case& c : cases) {
    const int before = counts->first.load();
    const int fd = connect_loopback(served.port());
    send_all(fd, c.head + "\r\n\r\n" + c.body + smuggled);
    const std::string raw = read_all(fd, 3s);
    ::close(fd);
    const std::string status = raw.starts_with("HTTP/1.") ? raw.substr(9, 3) : raw;
    EXPECT_EQ(status, std::to_string(c.status)) << c.name << ": " << raw;
    EXPECT_EQ(count_of(raw, "HTTP/1."), 1u) << c.name << ": " << raw;
    if (c.status == 400) {
      EXPECT_NE(raw.find("connection: close"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(raw.ends_with("\r\n\r\n3")) << c.name << ": " << raw;
    }
    EXPECT_EQ(counts->first.load() - before, c.status == 200 ? 1 : 0) << c.name;
  }
  EXPECT_EQ(counts->smuggled.load(), 0);
}

// A request head is bounded at 16 KiB: a larger one is answered 431 as soon
// as that much has come, and its connection closed, so clients that stop in
// the middle of large heads hold no more than that each.
TEST(RequestHeads, AreBoundedAt16KiB) {
  App app = [](Scope, Receive, Send send) -> Task<void> {
    co_await send_response(send, 204, HeaderPairs(), std::string());
  };
  ServedApp served(app);
  const auto head_of = [](std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Pad: ";
    head += std::string(size - head.size() - 4, 'a');
    return head + "\r\n\r\n";
  };
  EXPECT_EQ(raw_exchange(served.port(), head_of(16 * 1024 - 100)).status, 204);
  const RawResponse large = raw_exchange(served.port(), head_of(16 * 1024 + 100));
  EXPECT_EQ(large.status, 431);
  EXPECT_EQ(large.header("connection"), "close");

  // Heads that never end are refused once they pass the bound, without
  // waiting for the rest.
  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_loopback(served.port());
    send_all(fd, head_of(60 * 1000).substr(0, 20 * 1024));
    stalled.push_back(fd);
  }
  for (const int fd : stalled) {
    EXPECT_EQ(read_head(fd, 3s).rfind("HTTP/1.1 431", 0), 0u);
    ::close(fd);
  }
}

// A stop (Ctrl-C, SIGTERM) cancels the serving task. Arriving while
// connections pour in, it often finds no operation under way: an accept
// already done and waiting to resume the task, a connection between two
// reads. Lost there, the server would wait for the next connection, or each
// connection for its idle time-out, before it noticed.
TEST(Stopping, ACancelAmidArrivingConnectionsEndsTheServerAtOnce) {
  App app = [](Scope scope, Receive receive, Send send) -> Task<void> {
    if (scope_text(*scope, "method") == "POST") co_await receive();
    co_await send_response(send, 204, HeaderPairs(), std::string());
  };
  for (int round = 0; round < 20; ++round) {
    EventLoop loop;
    HttpServer server(app, {.idle_timeout = 60s});
    server.listen(loop.executor());
    auto serving = loop.spawn(server.serve());
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(connect_loopback(server.port()));
    // Some ask something, some send part of a body that is being read, so
    // connections are caught between reads too.
    const std::string posted = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" + std::string(200000, 'b');
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (i % 3 == 1) send_all(clients[i], "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      if (i % 3 == 2) send_all(clients[i], posted);
    }
    serving.cancel();
    wait_until([&] { return serving.done(); });
    EXPECT_TRUE(serving.done()) << "round " << round;
    for (const int fd : clients) ::close(fd);
    if (!serving.done()) {
      server.stop();
      break;
    }
    EXPECT_THROW(serving.wait(), corvix::support::runtime::Cancelled);
  }
}

}  // namespace
}  // namespace corvix::http
