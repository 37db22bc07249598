// The MCP framework over streamable HTTP as a client sees it, and the HTTP
// server under it: negotiation, sessions, answers as JSON or SSE, errors,
// keep-alive, limits and mounts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "corvix/mcp/server.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/runtime/event_loop.h"
#include "mcp_server/echo_server.h"
#include "testing_mcp/mcp_fixtures.h"

namespace corvix::mcp::server {
namespace {

using corvix::testing::http_request;
using corvix::testing::McpHttpClient;
using corvix::testing::raw_exchange;
using corvix::testing::ServedApp;
using testing::echo_server;

// Parses response text into Json so answers are compared by value, not by their spacing.
Json parse(const std::string& text) { return corvix::support::parse_json_text(text); }

// Builds a JSON-RPC request; method and params are put in as they are, so params must already be
// JSON text and method must need no escaping.
std::string rpc(int id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) + R"(, "method": ")" + method + R"(", "params": )" + params + "}";
}

TEST(StreamableHttp, NegotiatesTheVersionAndKeepsSessions) {
  // The default echo server gives the serverInfo expected below: name "t", version "9".
  auto server = echo_server();
  ServedApp served(server->http_app());
  McpHttpClient client(served.port(), {});
  const Json init = client.initialize();
  EXPECT_EQ(init.at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(init.at("serverInfo"), (Json{{"name", "t"}, {"version", "9"}}));
  ASSERT_TRUE(client.session_id());

  // An initialize without a session and with an unknown protocol version is still answered, with
  // the first of SUPPORTED_PROTOCOL_VERSIONS rather than an error.
  const auto old = raw_exchange(served.port(), http_request("POST", "/", {"Content-Type: application/json"},
                                                            rpc(1, "initialize", R"({"protocolVersion": "1999-01-01"})")));
  EXPECT_EQ(parse(old.body).at("result").at("protocolVersion"), SUPPORTED_PROTOCOL_VERSIONS.front());

  EXPECT_EQ(client.call_tool("echo", {{"text", "hi"}}).at("content")[0].at("text"), "hi");
  // Calling echo without its argument comes back as a tool result with isError set, not as a
  // JSON-RPC error.
  const Json missing = client.call_tool("echo");
  EXPECT_EQ(missing.at("isError"), true);
  EXPECT_EQ(client.call_tool("fail").at("content")[0].at("text"), "Error executing tool fail: disk on fire");
  // The echo server has no resources, so resources/list is Method not found.
  EXPECT_EQ(client.request("resources/list").at("error").at("code"), -32601);
  EXPECT_EQ(client.request("ping").at("result"), Json::object());

  // Without a session, with an unknown one, after DELETE.
  const std::string list = rpc(5, "tools/list");
  // With no session header the answer is 400; with an unknown id it is 404, and after DELETE the
  // ended session is unknown too.
  EXPECT_EQ(raw_exchange(served.port(), http_request("POST", "/", {"Content-Type: application/json"}, list)).status, 400);
  EXPECT_EQ(raw_exchange(served.port(), http_request("POST", "/", {"Content-Type: application/json", "Mcp-Session-Id: x"}, list)).status,
            404);
  const std::string session = "Mcp-Session-Id: " + *client.session_id();
  EXPECT_EQ(raw_exchange(served.port(), http_request("DELETE", "/", {session})).status, 200);
  EXPECT_EQ(raw_exchange(served.port(), http_request("POST", "/", {"Content-Type: application/json", session}, list)).status, 404);
}

TEST(StreamableHttp, AnswersPerAcceptAndRefusesWhatItCannotRead) {
  auto server = echo_server();
  ServedApp served(server->http_app());
  McpHttpClient client(served.port(), {});
  client.initialize();
  const std::string session = "Mcp-Session-Id: " + *client.session_id();

  // With only text/event-stream accepted, the answer is one SSE "message" event whose data line is
  // the JSON-RPC response, ended by a blank line.
  const auto sse = raw_exchange(served.port(), http_request("POST", "/", {"Content-Type: application/json", "Accept: text/event-stream", session},
                                                            rpc(7, "ping")));
  EXPECT_EQ(sse.status, 200);
  EXPECT_EQ(sse.header("content-type"), "text/event-stream");
  EXPECT_EQ(sse.body, "event: message\ndata: {\"jsonrpc\": \"2.0\", \"id\": 7, \"result\": {}}\n\n");

  const auto note = raw_exchange(served.port(), http_request("POST", "/", {"Content-Type: application/json", session},
                                                             R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"));
  // A notification gets 202 and no JSON-RPC answer.
  EXPECT_EQ(note.status, 202);
  // GET is refused with 405.
  EXPECT_EQ(raw_exchange(served.port(), http_request("GET", "/", {session})).status, 405);
  // An Accept that allows neither JSON nor an event stream is refused with 406.
  EXPECT_EQ(raw_exchange(served.port(), http_request("POST", "/", {"Content-Type: application/json", "Accept: text/html", session},
                                                     rpc(8, "ping")))
                .status,
            406);
  const auto garbage = raw_exchange(served.port(), http_request("POST", "/", {"Content-Type: application/json", session}, "{nope"));
  // Unparsable JSON gets 400 with a JSON-RPC Parse error (-32700) in the body.
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(parse(garbage.body).at("error").at("code"), -32700);
  // A body that is not declared as application/json is refused with 415.
  EXPECT_EQ(raw_exchange(served.port(), http_request("POST", "/", {"Content-Type: text/plain", session}, rpc(9, "ping"))).status, 415);
  // A MCP-Protocol-Version header naming an unsupported version is refused with 400.
  EXPECT_EQ(raw_exchange(served.port(), http_request("POST", "/", {"Content-Type: application/json", "MCP-Protocol-Version: 1.0", session},
                                                     rpc(9, "ping")))
                .status,
            400);
}

// What the API-key middleware writes into the scope of an admitted request,
// from test headers: X-Test-Key, a key; X-Test-User, a trusted identity.
corvix::http::App as_caller(corvix::http::App app) {
  return [app](corvix::http::Scope scope, corvix::http::Receive receive, corvix::http::Send send) {
    // A key takes precedence over a user when both headers are sent; with neither, the scope is
    // left as it was and the caller stays anonymous.
    if (const auto key = corvix::http::scope_header(*scope, "x-test-key")) {
      (*scope)["mcp_api_key"] = *key;
      (*scope)["mcp_auth_mode"] = "fixed";
    } else if (const auto user = corvix::http::scope_header(*scope, "x-test-user")) {
      (*scope)["mcp_auth_mode"] = "internal";
      (*scope)["mcp_user_id"] = *user;
      (*scope)["mcp_user_email"] = nullptr;
    }
    return app(std::move(scope), std::move(receive), std::move(send));
  };
}

// Pings a session as the caller named by one header and returns only the HTTP status.
int ping_status(int port, const std::string& caller, const std::string& session) {
  return raw_exchange(port, http_request("POST", "/", {"Content-Type: application/json", caller, "Mcp-Session-Id: " + session},
                                         rpc(1, "ping")))
      .status;
}

// A session serves only the caller that opened it, and a caller opening
// sessions past the cap ends only its own oldest.
TEST(StreamableHttp, SessionsBelongToTheCallerThatOpenedThem) {
  // The cap is 3 sessions, so the five key-b sessions below go past it.
  auto server = echo_server({.name = "t", .version = "9", .max_sessions = 3});
  ServedApp served(as_caller(server->http_app()));
  const int port = served.port();
  McpHttpClient victim(port, {"X-Test-Key: key-a"});
  victim.initialize();
  const std::string id = *victim.session_id();

  // "X-Anonymous: 1" is not read by as_caller, so that caller comes with no credentials; each
  // stranger gets 404, the same as for an unknown id, both on ping and on DELETE.
  for (const std::string stranger : {"X-Test-Key: key-b", "X-Test-User: u1", "X-Anonymous: 1"}) {
    EXPECT_EQ(ping_status(port, stranger, id), 404) << stranger;
    EXPECT_EQ(raw_exchange(port, http_request("DELETE", "/", {stranger, "Mcp-Session-Id: " + id})).status, 404) << stranger;
  }
  // The failed DELETEs left the owner's session open.
  EXPECT_EQ(ping_status(port, "X-Test-Key: key-a", id), 200);

  std::vector<std::string> others;
  // Five key-b sessions against a cap of 3: the cap is met by ending key-b's own oldest, never
  // key-a's, so others[0] and others[1] are gone while others[4] and key-a's session still answer.
  for (int i = 0; i < 5; ++i) {
    McpHttpClient other(port, {"X-Test-Key: key-b"});
    other.initialize();
    others.push_back(*other.session_id());
  }
  EXPECT_EQ(ping_status(port, "X-Test-Key: key-a", id), 200);
  EXPECT_EQ(ping_status(port, "X-Test-Key: key-b", others[0]), 404);
  EXPECT_EQ(ping_status(port, "X-Test-Key: key-b", others[1]), 404);
  EXPECT_EQ(ping_status(port, "X-Test-Key: key-b", others[4]), 200);

  // Callers admitted by identity are told apart by it.
  McpHttpClient ann(port, {"X-Test-User: ann"});
  ann.initialize();
  // Both callers are admitted by identity with no key, and the session answers only the identity
  // that opened it.
  EXPECT_EQ(ping_status(port, "X-Test-User: bob", *ann.session_id()), 404);
  EXPECT_EQ(ping_status(port, "X-Test-User: ann", *ann.session_id()), 200);
  // The owner's DELETE succeeds, and the ended session then answers 404 even to its owner.
  EXPECT_EQ(raw_exchange(port, http_request("DELETE", "/", {"X-Test-Key: key-a", "Mcp-Session-Id: " + id})).status, 200);
  EXPECT_EQ(ping_status(port, "X-Test-Key: key-a", id), 404);
}

// One exchange over a connection from `source`, another loopback address,
// so that the server sees another peer.
corvix::testing::RawResponse exchange_from(const char* source, int port, const std::string& request) {
  // Binding the socket to `source` before connecting sets the peer address the server sees; the
  // zero port lets the kernel choose one, and on Linux any 127.x.y.z address reaches the loopback
  // interface.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  // The server itself is always reached at 127.0.0.1.
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("cannot connect from ") + source);
  }
  // A 20-second receive timeout ends the read loop with an error if the server never closes, so
  // the test cannot hang.
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[8192];
  // Reads until the server closes the connection or the timeout ends the read.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return corvix::testing::parse_raw_response(raw);
}

// Where the MCP path is left open, callers without a key are told apart by
// their address: one cannot use or end another's sessions, nor push them
// out by opening sessions past the cap, while its own serve it over any of
// its connections.
TEST(StreamableHttp, KeylessCallersOwnTheSessionsOfTheirAddress) {
  auto server = echo_server({.name = "t", .version = "9", .max_sessions = 2});
  ServedApp served(server->http_app());
  const int port = served.port();
  const std::string json = "Content-Type: application/json";
  const auto open = [&](const char* from) {
    const auto answer = exchange_from(from, port, http_request("POST", "/", {json}, rpc(1, "initialize")));
    EXPECT_EQ(answer.status, 200) << from;
    // An answer without a session header yields an empty id, which later requests treat as
    // unknown.
    return answer.header("mcp-session-id").value_or("");
  };
  const auto ping = [&](const char* from, const std::string& id) {
    return exchange_from(from, port, http_request("POST", "/", {json, "Mcp-Session-Id: " + id}, rpc(2, "ping"))).status;
  };
  const auto end = [&](const char* from, const std::string& id) {
    return exchange_from(from, port, http_request("DELETE", "/", {"Mcp-Session-Id: " + id})).status;
  };
  const std::string mine = open("127.0.0.2");
  EXPECT_EQ(ping("127.0.0.3", mine), 404);
  EXPECT_EQ(end("127.0.0.3", mine), 404);
  for (int i = 0; i < 3; ++i) open("127.0.0.3");
  EXPECT_EQ(ping("127.0.0.2", mine), 200);
  EXPECT_EQ(end("127.0.0.2", mine), 200);
  EXPECT_EQ(ping("127.0.0.2", mine), 404);
}

// JSON-RPC over HTTP: what is no request, notification or response is an
// Invalid Request; a tool the server lacks is Invalid Params; ids of any
// size come back as sent.
TEST(StreamableHttp, AnswersWhatIsNoMessageAndUnknownToolsWithJsonRpcErrors) {
  auto server = echo_server();
  ServedApp served(server->http_app());
  McpHttpClient client(served.port(), {});
  client.initialize();
  const std::string session = "Mcp-Session-Id: " + *client.session_id();
  // When no id can be read from the message, the error carries id null.
  const std::string invalid_null = R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request"}})";
  const std::string invalid_1 = R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, "message": "Invalid Request"}})";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // A body that is no message at all gets 400, while a batch holding at least one good request
  // gets 200 with answers in order; an id that is no string or number counts as unreadable, large
  // ids are echoed digit for digit, and a response sent to the server gets 202 with an empty body.
  const Case cases[] = {
      {"5", 400, invalid_null},
      {"null", 400, invalid_null},
      {"[1, 2]", 400, "[" + invalid_null + ", " + invalid_null + "]"},
      {R"({"jsonrpc":"2.0","id":1})", 400, invalid_1},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", 400, invalid_1},
      {R"({"id":1,"method":"ping"})", 400, invalid_1},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", 400, invalid_null},
      {"[" + rpc(3, "ping") + ", 7]", 200,
       R"([{"jsonrpc": "2.0", "id": 3, "result": {}}, )" + invalid_null + "]"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})", 200,
       R"({"jsonrpc": "2.0", "id": 123456789012345678901234567890, "result": {}})"},
      {R"({"jsonrpc":"2.0","id":2,"result":{}})", 202, ""},
      {rpc(4, "tools/call", R"({"name": "nope", "arguments": {}})"), 200,
       R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32602, "message": "Unknown tool: nope"}})"},
  };
  for (const Case& c : cases) {
    const auto answer =
        raw_exchange(served.port(), http_request("POST", "/", {"Content-Type: application/json", session}, c.body));
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
}

TEST(HttpServer, KeepsConnectionsAliveLimitsBodiesAndMounts) {
  auto server = echo_server();
  corvix::http::Mounts mounts;
  // The mounted app still sees the full path, as the /api answers below show.
  mounts.mount("/mcp", server->http_app());
  mounts.mount("/api", [](corvix::http::Scope scope, corvix::http::Receive, corvix::http::Send send) -> Task<void> {
    Json seen = {{"path", (*scope)["path"]}, {"query", (*scope)["query_string"]}};
    co_await corvix::http::send_json(send, 200, std::move(seen));
  });
  // Bodies over 1024 bytes are refused, so the 2048-byte POST below gets 413.
  ServedApp served(mounts.app(), {.max_body_bytes = 1024});

  // Two requests on one connection, the second closing it.
  std::string two = "GET /api/a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n" + http_request("GET", "/api/");
  const auto first = raw_exchange(served.port(), two);
  // The path reaches the app percent-decoded, while the query string is left as sent.
  EXPECT_EQ(parse(first.body), (Json{{"path", "/api/a b"}, {"query", "x=1"}}));
  EXPECT_NE(first.raw.find("\"path\": \"/api/\""), std::string::npos);

  // "/apix" only starts with "/api"; it does not fall under that mount.
  EXPECT_EQ(raw_exchange(served.port(), http_request("GET", "/apix")).status, 404);
  EXPECT_EQ(raw_exchange(served.port(), http_request("POST", "/mcp", {"Content-Type: application/json"}, std::string(2048, ' '))).status,
            413);
  // A request line the server cannot parse gets 400.
  EXPECT_EQ(raw_exchange(served.port(), "BROKEN\r\n\r\n").status, 400);
}

TEST(HttpServer, TellsAClientWaitingForLeaveToSendItsBody) {
  auto server = echo_server();
  ServedApp served(server->http_app());
  const std::string body = rpc(1, "initialize");
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nConnection: close\r\n"
                           "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // With Expect: 100-continue, the server must send the interim 100 Continue before it reads the
  // body, and the first read must hold nothing else.
  const int fd = corvix::testing::connect_loopback(served.port());
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buffer[4096];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "HTTP/1.1 100 Continue\r\n\r\n");
  // Only now is the body sent; the final answer is read until the server closes the connection.
  ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
  std::string raw;
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(corvix::testing::parse_raw_response(raw).status, 200);
}

// receive() after the body stands for the peer's departure: it returns
// when the client resets its connection, not before, and never mistakes a
// pipelined request for one.
TEST(HttpServer, ReceiveAfterTheBodyWaitsUntilThePeerLeaves) {
  // Counters shared between the app, which runs on the server's loop, and the test thread, hence
  // atomic.
  struct Seen {
    std::atomic<int> disconnects{0};
    std::atomic<int> answered{0};
  };
  auto seen = std::make_shared<Seen>();
  ServedApp served([seen](corvix::http::Scope scope, corvix::http::Receive receive,
                          corvix::http::Send send) -> Task<void> {
    // The first receive gives the request body, even for a GET with none.
    co_await receive();  // the body
    if ((*scope)["path"] == "/wait") {
      // The next receive must block until the client leaves and then report http.disconnect.
      corvix::http::Message next = co_await receive();
      if (next.type == "http.disconnect") ++seen->disconnects;
      co_return;
    }
    // Watch while answering a little later; the watch must not end early.
    auto watch = [seen, receive]() -> Task<void> {
      corvix::http::Message next = co_await receive();
      if (next.type == "http.disconnect") ++seen->disconnects;
    };
    auto watching = corvix::support::runtime::spawn(watch());
    co_await corvix::support::runtime::sleep_for(std::chrono::milliseconds(50));
    ++seen->answered;
    corvix::http::HeaderPairs headers{{"content-type", "text/plain"}};
    co_await corvix::http::send_response(send, 200, std::move(headers), std::string("ok"));
    // Once answered, the still-waiting watcher is cancelled, and any error from joining it, such
    // as the cancellation, is swallowed.
    watching.cancel();
    try {
      co_await watching.join();
    } catch (...) {
    }
  });

  const int fd = corvix::testing::connect_loopback(served.port());
  const std::string request = "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The connection stays open for 100 ms, so no departure may be seen yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(seen->disconnects.load(), 0);
  // A zero linger makes close reset the connection instead of closing it in the usual way.
  linger hard{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  // Waits up to about 2 seconds for the server to notice the reset.
  for (int i = 0; i < 200 && seen->disconnects.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen->disconnects.load(), 1);

  // A second request sent while the first is being handled: both are
  // answered and no departure is seen.
  const int pipelining = corvix::testing::connect_loopback(served.port());
  const std::string first = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string second = http_request("GET", "/b");
  ASSERT_EQ(::send(pipelining, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  // The second request is sent 20 ms in, while the first handler is still in its 50 ms wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::send(pipelining, second.data(), second.size(), MSG_NOSIGNAL), static_cast<ssize_t>(second.size()));
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(pipelining, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(pipelining);
  // /a and /b both take the answering path; the disconnect count is still the 1 from /wait.
  EXPECT_EQ(seen->answered.load(), 2);
  EXPECT_EQ(seen->disconnects.load(), 1);
  // find and rfind differ only if "ok" appears at least twice, once for each answer.
  EXPECT_NE(raw.find("ok"), raw.rfind("ok")) << raw;
}

}  // namespace
}  // namespace corvix::mcp::server
