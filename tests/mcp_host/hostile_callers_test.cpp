// `corvix mcp serve` and `corvix serve` under callers they must not trust
// or let hold them: an open MCP path, web pages driving a browser, clients
// that send bodies without keys, and more connections than descriptors.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvix/support/json_reader.h"
#include "serve_process.h"
#include "testing/fixtures.h"
#include "testing_mcp/mcp_fixtures.h"

namespace corvix::testing {
namespace {

namespace fs = std::filesystem;
using corvix::support::Json;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::istringstream lines(file_text("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(ServerStart, WarnsWhenTheProtectedPrefixesLeaveTheMcpEndpointOpen) {
  TempDir logs;
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> args;
    bool warned;
  };
  const std::vector<Case> cases = {
      {{"mcp", "serve"}, {"--protected-prefix", "/mcp/"}, true},
      {{"serve"}, {"--protected-prefix", "/api/"}, true},
      {{"serve"}, {"--protected-prefix", "/mcp"}, false},
      {{"mcp", "serve"}, {}, false},
  };
  for (const Case& c : cases) {
    const fs::path err = logs.path() / "stderr.txt";
    ServeProcess serve(c.args, {"CORVIX_MCP_API_KEY=k", "CORVIX_JWT_SECRET=s"}, c.command, {.stderr_file = err});
    const std::string text = file_text(err);
    EXPECT_EQ(text.find("leave /mcp unguarded") != std::string::npos, c.warned) << c.command[0] << " " << text;
    if (c.warned) {
      EXPECT_NE(text.find("--protected-prefix /mcp"), std::string::npos) << text;
    }
  }
}

// A page of another site cannot drive the MCP endpoint through the user's
// browser, directly (its Origin) or by rebinding its name to this machine
// (its Host); the server's own origin and loopback hosts still pass.
TEST(BrowserRequests, ForeignOriginsAndHostsAreRefused) {
  ServeProcess serve({}, {"CORVIX_MCP_API_KEY=k", "CORVIX_CORS_ALLOW_ORIGINS=https://app.example.com"});
  const std::string port = std::to_string(serve.port());
  const auto ping = [&](const std::vector<std::string>& lines) {
    std::string request = "POST /mcp HTTP/1.1\r\nAuthorization: Bearer k\r\nContent-Type: application/json\r\n"
                          "Accept: application/json, text/event-stream\r\n";
    for (const std::string& line : lines) request += line + "\r\n";
    const std::string body = R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return raw_exchange(serve.port(), request).status;
  };
  EXPECT_EQ(ping({"Host: 127.0.0.1:" + port}), 200);
  EXPECT_EQ(ping({"Host: localhost:" + port, "Origin: http://localhost:" + port}), 200);
  EXPECT_EQ(ping({"Host: 127.0.0.1:" + port, "Origin: https://app.example.com"}), 200);
  EXPECT_EQ(ping({"Host: 127.0.0.1:" + port, "Origin: https://evil.example"}), 403);
  EXPECT_EQ(ping({"Host: evil.example:" + port}), 403);
  EXPECT_EQ(ping({"Host: evil.example:" + port, "Origin: http://evil.example:" + port}), 403);
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

TEST(BrowserRequests, ANamedProxyHostIsAllowed) {
  ServeProcess serve({}, {"CORVIX_MCP_API_KEY=k", "CORVIX_MCP_ALLOWED_HOSTS=mcp.example.com"});
  const auto status = [&](const std::string& host) {
    return raw_exchange(serve.port(), "GET /mcp HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n").status;
  };
  EXPECT_EQ(status("mcp.example.com"), 401);  // past the Host check, at the key check
  EXPECT_EQ(status("other.example.com"), 403);
}

// Listening on all addresses, the server answers under any name that
// resolves to it, a rebound page's too; being same-origin to the server,
// such a page may send identity headers, or reach what the local login may
// where the MCP path is left open. Both are refused; an origin on the list,
// and the server's own origin under one of its addresses, still pass. One
// server shows both: "/mcp/" needs a key or a vouched identity, "/mcp" is
// left open.
TEST(BrowserRequests, ARebindingPageIsRefusedOnAWildcardListener) {
  TempDir home;
  FakeBackend back_end;
  back_end.reply(200, R"({"success": true, "permission_enabled": false})");
  NoProxy no_proxy;
  ServeProcess serve({"--host", "0.0.0.0", "--trust-upstream-identity", "--protected-prefix", "/mcp/"},
                     {"CORVIX_MCP_API_KEY=k", "CORVIX_CORS_ALLOW_ORIGINS=https://app.example.com", "CORVIX_SESSION_ID=s-1",
                      "CORVIX_SESSION_FILE=" + (home.path() / "session.json").string(), "CORVIX_MARLO_URL=" + back_end.url("")});
  const std::string port = std::to_string(serve.port());
  for (const char* path : {"/mcp/", "/mcp"}) {
    const auto initialize = [&](const std::string& host, const std::string& origin) {
      const std::string body = R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})";
      return raw_exchange(serve.port(), std::string("POST ") + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
                                            "\r\nX-Vantry-User-Email: admin@example.com\r\nContent-Type: application/json\r\n"
                                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
    const RawResponse rebound = initialize("evil.example:" + port, "http://evil.example:" + port);
    EXPECT_EQ(rebound.status, 403) << path;
    EXPECT_NE(rebound.body.find(R"("reason":"invalid_origin")"), std::string::npos) << path << rebound.body;
    EXPECT_EQ(initialize("evil.example:" + port, "https://app.example.com").status, 200) << path;
    EXPECT_EQ(initialize("127.0.0.1:" + port, "http://127.0.0.1:" + port).status, 200) << path;
    EXPECT_EQ(initialize("192.0.2.2:" + port, "http://192.0.2.2:" + port).status, 200) << path;
  }
  // Without the identity, "/mcp/" wants the key: it was the identity that admitted.
  EXPECT_EQ(raw_exchange(serve.port(), http_request("POST", "/mcp/", {}, "{}")).status, 401);
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

// Keyless clients announcing large bodies are refused at once, without the
// server waiting for (or keeping) their bodies.
TEST(Resources, KeylessClientsWithBodiesAreRefusedAtOnce) {
  ServeProcess serve({}, {"CORVIX_MCP_API_KEY=k"});
  std::vector<int> clients;
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.port()) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 4000000\r\n\r\n";
  const std::string part = head + std::string(64 * 1024, ' ');
  for (int i = 0; i < 60; ++i) {
    const int fd = connect_loopback(serve.port());
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    clients.push_back(fd);
  }
  int refused = 0;
  for (const int fd : clients) {
    timeval limit{.tv_sec = refused == 0 ? 5 : 1, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[64] = {};
    if (::recv(fd, buffer, 12, MSG_WAITALL) == 12 && std::string(buffer, 12) == "HTTP/1.1 401") ++refused;
    ::close(fd);
  }
  EXPECT_EQ(refused, 60);
  McpHttpClient keyed(serve.port(), {"Authorization: Bearer k"});
  keyed.initialize();
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

// The sanitizers' allocator keeps what is freed for a while: under them the
// tests below measure no memory, and send less.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The resident size of a running process, in KiB.
long resident_kib(pid_t pid) {
  std::istringstream lines(file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Polls `done` for up to `limit`; its last answer.
template <class Predicate>
bool within(std::chrono::milliseconds limit, Predicate done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The start of what the server answers on `fd` within `timeout` ("" when
// nothing came).
std::string answer_head(int fd, int timeout_seconds = 5) {
  timeval limit{.tv_sec = timeout_seconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string raw;
  char c;
  while (raw.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) raw += c;
  return raw;
}

// The public scenario list takes no body: one sent to it is refused with
// 413 unread, so clients trickling bodies there, or piling them up, hold
// neither the connections nor memory, and others are served.
TEST(Resources, BodiesSentToThePublicListAreRefusedUnread) {
  TempDir dir;
  constexpr int cap = 16;
  ServeProcess serve({}, {"CORVIX_JWT_SECRET=s", "CORVIX_PRICEWELL_OUTPUT_DIR=" + dir.path().string(),
                          "CORVIX_HTTP_MAX_CONNECTIONS=" + std::to_string(cap)},
                     {"serve"});
  const std::string list = "GET /api/v1/pricewell/scenarios HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(serve.port()) + "\r\nContent-Length: 4194304\r\n\r\n";
  ASSERT_EQ(raw_exchange(serve.port(), http_request("GET", "/api/v1/pricewell/scenarios")).status, 200);
  const long start = resident_kib(serve.pid());

  // As many as the server keeps connections trickle a byte each, and stay.
  std::vector<int> trickling;
  for (int i = 0; i < cap; ++i) {
    const int fd = connect_loopback(serve.port());
    const std::string sent = list + "x";
    ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    trickling.push_back(fd);
  }
  for (const int fd : trickling) {
    const std::string head = answer_head(fd, 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 413", 0), 0u) << head;
    EXPECT_NE(head.find("connection: close"), std::string::npos) << head;
  }
  const int other = connect_loopback(serve.port());
  const std::string plain = http_request("GET", "/api/v1/pricewell/scenarios");
  ::send(other, plain.data(), plain.size(), MSG_NOSIGNAL);
  EXPECT_EQ(answer_head(other).rfind("HTTP/1.1 200", 0), 0u);
  ::close(other);
  for (const int fd : trickling) ::close(fd);

  // As many send a MiB each of the 4 MiB they announce, as fast as the
  // server takes it, and stay.
  const std::string mebibyte(kSanitized ? 64 * 1024 : 1024 * 1024, 'x');
  std::vector<int> piling;
  for (int i = 0; i < cap; ++i) {
    const int fd = connect_loopback(serve.port());
    ::send(fd, list.data(), list.size(), MSG_NOSIGNAL);
    for (std::size_t sent = 0; sent < mebibyte.size();) {
      const ssize_t n = ::send(fd, mebibyte.data() + sent, mebibyte.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    piling.push_back(fd);
  }
  for (const int fd : piling) EXPECT_EQ(answer_head(fd, 2).rfind("HTTP/1.1 413", 0), 0u);
  if (!kSanitized) {
    EXPECT_LT(resident_kib(serve.pid()) - start, 4 * 1024);
  }
  for (const int fd : piling) ::close(fd);
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

// Clients that stop in the middle of their request heads hold at most the
// bound of a head each, and what they held goes back to the system once
// they have closed.
TEST(Resources, StalledHeadsAreBoundedAndTheirMemoryGoesBack) {
  ServeProcess serve({}, {"CORVIX_MCP_API_KEY=k"});
  McpHttpClient keyed(serve.port(), {"Authorization: Bearer k"});
  keyed.initialize();
  const long start = resident_kib(serve.pid());
  const std::string head = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(15 * 1024 + 512, 'a');
  constexpr int stalled_count = kSanitized ? 30 : 300;
  std::vector<int> stalled;
  for (int i = 0; i < stalled_count; ++i) {
    const int fd = connect_loopback(serve.port());
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  // One that goes past the bound is refused at once.
  const int large = connect_loopback(serve.port());
  const std::string larger = head + std::string(1024, 'a');
  ::send(large, larger.data(), larger.size(), MSG_NOSIGNAL);
  EXPECT_EQ(answer_head(large).rfind("HTTP/1.1 431", 0), 0u);
  ::close(large);
  if (!kSanitized) {
    // Once the server has read them all:
    within(5000ms, [&] { return resident_kib(serve.pid()) - start >= stalled_count * 15; });
    const long held = resident_kib(serve.pid()) - start;
    EXPECT_LT(held, stalled_count * 40) << "KiB held by " << stalled_count << " stalled heads";
    for (const int fd : stalled) ::close(fd);
    EXPECT_TRUE(within(5000ms, [&] { return resident_kib(serve.pid()) - start < held / 2; }))
        << "KiB held at the start " << start << ", with the stalled heads " << held << ", after them "
        << resident_kib(serve.pid()) - start;
  } else {
    for (const int fd : stalled) ::close(fd);
  }
  keyed.tool_names();
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

// The server takes all the descriptors its hard limit allows.
TEST(Resources, TheDescriptorLimitIsRaisedToTheHardLimit) {
  ServeProcess serve({}, {"CORVIX_MCP_API_KEY=k"}, {"mcp", "serve"}, {.launcher = {"prlimit", "--nofile=64:4096", "--"}});
  EXPECT_EQ(open_file_limits(serve.pid()), std::make_pair(std::string("4096"), std::string("4096")));
}

// More idle connections than the server has descriptors for: the server
// keeps within them, closing the connections idle longest, so that other
// clients are served throughout. With a cap above what the descriptors
// allow, accepting fails, and the failures are logged at most once a
// second while idle connections still make room.
TEST(Resources, IdleConnectionsBeyondTheDescriptorsShutNobodyOut) {
  TempDir dir;
  // Out of descriptors, the sanitizers cannot open the pipe by which they
  // check that memory is readable, and report every Asio handler they
  // check as a bad object: the sanitized build runs the first case only.
#ifdef __SANITIZE_ADDRESS__
  const std::vector<bool> cases = {false};
#else
  const std::vector<bool> cases = {false, true};
#endif
  for (const bool cap_above_limit : cases) {
    const fs::path err = dir.path() / "stderr.txt";
    std::vector<std::string> env = {"CORVIX_JWT_SECRET=s", "CORVIX_PRICEWELL_OUTPUT_DIR=" + dir.path().string()};
    if (cap_above_limit) env.push_back("CORVIX_HTTP_MAX_CONNECTIONS=1000");
    ServeProcess serve({}, env, {"serve"}, {.launcher = {"prlimit", "--nofile=48:48", "--"}, .stderr_file = err});
    std::vector<int> idle;
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 40; ++i) idle.push_back(connect_loopback(serve.port()));
      const RawResponse list = raw_exchange(serve.port(), http_request("GET", "/api/v1/pricewell/scenarios"));
      EXPECT_EQ(list.status, 200) << "round " << round << (cap_above_limit ? " (cap above the limit)" : "");
    }
    for (const int fd : idle) ::close(fd);
    EXPECT_EQ(serve.stop_with(SIGTERM), 0);
    const std::string log = file_text(err);
    EXPECT_LE(count_of(log, "accept failed"), cap_above_limit ? 2u : 0u) << log;
  }
}

}  // namespace
}  // namespace corvix::testing
