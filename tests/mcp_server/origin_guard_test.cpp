// Requests a web page sends through a browser (a foreign Origin, or a Host
// that DNS rebinding pointed at this machine) are refused before the
// application sees them; the clients of this machine still pass.
#include "corvix/http/origin_guard.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing_mcp/mcp_fixtures.h"

namespace corvix::http {
namespace {

using corvix::testing::raw_exchange;
using corvix::testing::ServedApp;

// Builds a POST to /mcp from the given header lines, adding no Host of its own, so a case with no
// lines sends no Host at all; the body is the two bytes "{}", and Connection: close makes the
// server end the connection after one answer.
std::string request_with(const std::vector<std::string>& lines) {
  std::string out = "POST /mcp HTTP/1.1\r\n";
  for (const std::string& line : lines) out += line + "\r\n";
  return out + "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
}

struct Case {
  const char* name;
  std::vector<std::string> lines;  // "{port}" stands for the server's port
  // Expected status; 200 also means the app must have run exactly once, and any other status means
  // it must not have run.
  int status;
};

// For each case, fills in the port, sends the request, and checks the status and how far the call
// counter moved, so a refusal must come before the app runs; a 403 must also carry a JSON body
// with "error":"Forbidden".
void run_cases(const ServedApp& served, const std::vector<Case>& cases, const std::atomic<int>& calls) {
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (std::string line : c.lines) {
      if (const std::size_t at = line.find("{port}"); at != std::string::npos) {
        line.replace(at, 6, std::to_string(served.port()));
      }
      lines.push_back(line);
    }
    // The app bumps the counter before it answers, so once the answer is in, the difference from
    // this snapshot counts this request alone.
    const int before = calls.load();
    const auto answer = raw_exchange(served.port(), request_with(lines));
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(calls.load() - before, c.status == 200 ? 1 : 0) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(answer.header("content-type"), "application/json") << c.name;
      EXPECT_NE(answer.body.find(R"("error":"Forbidden")"), std::string::npos) << c.name;
    }
  }
}

// The counter is held by shared_ptr so each copy of the returned lambda shares it; every call adds
// one and answers 200 with no headers and an empty body.
App counting(std::shared_ptr<std::atomic<int>> calls) {
  return [calls](Scope, Receive, Send send) -> Task<void> {
    ++*calls;
    co_await send_response(send, 200, HeaderPairs(), std::string());
  };
}

TEST(OriginGuard, OnALoopbackListenerRefusesForeignHostsAndOrigins) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  // With loopback_listener set, the Host must be a loopback name or address on the server's own
  // port, or a listed host; a listed entry without a port accepts any port and matches regardless
  // of case, while "proxy.internal:8443" accepts only 8443.
  ServedApp served(guard_origin(counting(calls),
                                {.loopback_listener = true,
                                 .allowed_hosts = {"mcp.example.com", "proxy.internal:8443"},
                                 .origin_allowed = [](std::string_view o) { return o == "https://app.example.com"; }}));
  // The cases show a Host without a port counting as another port, user information in a Host
  // being refused, and an Origin passing only as http on a loopback name at the server's port or
  // through origin_allowed.
  run_cases(served,
            {
                {"loopback names and addresses with the port", {"Host: 127.0.0.1:{port}"}, 200},
                {"localhost", {"Host: localhost:{port}"}, 200},
                {"localhost in capitals", {"Host: LocalHost:{port}"}, 200},
                {"IPv6 loopback", {"Host: [::1]:{port}"}, 200},
                {"no Host: refused by the server before the guard", {}, 400},
                {"a rebound name", {"Host: attacker.example:{port}"}, 403},
                {"a rebound name and its own origin", {"Host: attacker.example:{port}", "Origin: http://attacker.example:{port}"}, 403},
                {"loopback on another port", {"Host: 127.0.0.1:1"}, 403},
                {"loopback without a port (80)", {"Host: localhost"}, 403},
                {"a Host with user information", {"Host: a@127.0.0.1:{port}"}, 403},
                {"an allowed proxy name, any port", {"Host: MCP.example.com"}, 200},
                {"an allowed proxy name and port", {"Host: proxy.internal:8443"}, 200},
                {"an allowed proxy name, another port", {"Host: proxy.internal:9000"}, 403},
                {"the server's own origin", {"Host: 127.0.0.1:{port}", "Origin: http://127.0.0.1:{port}"}, 200},
                {"another loopback name of the server", {"Host: 127.0.0.1:{port}", "Origin: http://localhost:{port}"}, 200},
                {"an allowed origin", {"Host: 127.0.0.1:{port}", "Origin: https://app.example.com"}, 200},
                {"a foreign origin", {"Host: 127.0.0.1:{port}", "Origin: https://evil.example"}, 403},
                {"a local page on another port", {"Host: 127.0.0.1:{port}", "Origin: http://localhost:3000"}, 403},
                {"https on the server's address", {"Host: 127.0.0.1:{port}", "Origin: https://127.0.0.1:{port}"}, 403},
                {"the null origin", {"Host: 127.0.0.1:{port}", "Origin: null"}, 403},
            },
            *calls);
}

// Without loopback_listener, a Host that passes is not refused on its own, and an Origin equal to
// the Host the server was reached at passes.
TEST(OriginGuard, ElsewhereChecksOnlyTheOrigin) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  // No origin_allowed is given, so the only Origin accepted here is the one matching the Host.
  ServedApp served(guard_origin(counting(calls), {.allowed_hosts = {"mcp.example.com"}}));
  run_cases(served,
            {
                {"any Host", {"Host: mcp.example.com"}, 200},
                {"the origin of the Host it was reached at", {"Host: mcp.example.com", "Origin: http://mcp.example.com"}, 200},
                {"a foreign origin", {"Host: mcp.example.com", "Origin: https://evil.example"}, 403},
            },
            *calls);
}

// Listening on all addresses or on the network, the server is reached
// under any name that resolves to it, a rebound page's too: such a page is
// same-origin to it, so its own origin counts only under names no page can
// rebind (a loopback name, an IP address, a listed name).
TEST(OriginGuard, ElsewhereARebindingPageIsRefused) {
  // Here a page's own origin passes only under a loopback name, an IP address or a listed host
  // with its port; the Host alone never refuses a request without an Origin.
  auto calls = std::make_shared<std::atomic<int>>(0);
  ServedApp served(guard_origin(counting(calls),
                                {.allowed_hosts = {"mcp.example.com", "proxy.internal:8443"},
                                 .origin_allowed = [](std::string_view o) { return o == "https://app.example.com"; }}));
  // A listed name must match whole, so "evil-mcp.example.com" does not pass on its ending, and a
  // loopback Origin does not pass when the Host is a rebound name.
  run_cases(served,
            {
                {"a rebound name and its own origin", {"Host: evil.example:{port}", "Origin: http://evil.example:{port}"}, 403},
                {"the same in capitals", {"Host: EVIL.example:{port}", "Origin: http://evil.EXAMPLE:{port}"}, 403},
                {"a rebound name without a port", {"Host: evil.example", "Origin: http://evil.example"}, 403},
                {"a name ending like a listed one", {"Host: evil-mcp.example.com", "Origin: http://evil-mcp.example.com"}, 403},
                {"a listed name on another port", {"Host: proxy.internal:9000", "Origin: http://proxy.internal:9000"}, 403},
                {"a loopback origin from a rebound name", {"Host: evil.example:{port}", "Origin: http://localhost:{port}"}, 403},
                {"a listed origin, whatever the Host", {"Host: evil.example:{port}", "Origin: https://app.example.com"}, 200},
                {"an IPv4 address", {"Host: 192.0.2.2:{port}", "Origin: http://192.0.2.2:{port}"}, 200},
                {"an IPv6 address", {"Host: [2001:db8::2]:{port}", "Origin: http://[2001:db8::2]:{port}"}, 200},
                {"a loopback address", {"Host: 127.0.0.1:{port}", "Origin: http://127.0.0.1:{port}"}, 200},
                {"a loopback name", {"Host: localhost:{port}", "Origin: http://localhost:{port}"}, 200},
                {"a listed name and port", {"Host: proxy.internal:8443", "Origin: http://proxy.internal:8443"}, 200},
                {"no Origin (not a browser), any Host", {"Host: evil.example:{port}"}, 200},
            },
            *calls);
}

}  // namespace
}  // namespace corvix::http
