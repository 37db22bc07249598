// The whole stack: the MCP server with the permission middleware behind the
// API-key middleware on a loopback server, and the stdio transport over
// pipes; tools registered here count their runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "corvix/mcp/context.h"
#include "corvix/mcp/gatewarden.h"
#include "corvix/mcp/permissions.h"
#include "corvix/mcp/server.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "testing/fixtures.h"
#include "testing_mcp/mcp_fixtures.h"

namespace corvix::mcp::permissions {
namespace {

using corvix::mcp::server::McpServer;
using corvix::mcp::server::Tool;
using corvix::testing::FakeBackend;
using corvix::testing::McpHttpClient;
using corvix::testing::ServedApp;
using namespace std::chrono_literals;

// The refusal text for tool b, expected unchanged over both HTTP and stdio.
const std::string REFUSED_B = "无权限调用工具 b：当前账号的角色未开通该工具，请联系管理员配置 MCP 工具权限";

// Run counts shared by the tool handlers and read by the test. They are atomic because calls may
// be served while the test thread reads them.
struct Counters {
  std::atomic<int> a{0};
  std::atomic<int> b{0};
};

// Tools "whoami" (sleeps 200 ms, then reports the caller), "a" and "b"
// (count their runs).
std::unique_ptr<McpServer> test_server(std::shared_ptr<Counters> counters) {
  auto server = std::make_unique<McpServer>();
  // whoami waits 200 ms so that two overlapping calls can be timed. It then reports the request
  // context's user_id, or null without a context, and the resolved tools other than the base set.
  // An unrestricted (empty optional) resolution gives an empty list.
  server->add_tool(Tool{.name = "whoami", .description = "the caller", .handler = [](Json) -> Task<Json> {
                          co_await corvix::support::runtime::sleep_for(200ms);
                          const std::optional<Json> ctx = corvix::mcp::context::mcp_request_ctx.get();
                          const AllowedTools allowed = co_await resolve_allowed_tools();
                          Json names = Json::array();
                          if (allowed) {
                            for (const std::string& name : *allowed) {
                              if (!BASE_ALWAYS_ALLOWED_TOOLS.count(name)) names.push_back(name);
                            }
                          }
                          co_return Json{{"user_id", ctx ? (*ctx)["user_id"] : Json(nullptr)}, {"extra_tools", names}};
                        }});
  for (const char* name : {"a", "b"}) {
    // Each handler captures its own copy of the name and uses it to choose its counter and its
    // reply.
    const std::string tool = name;
    server->add_tool(Tool{.name = tool, .description = "counts", .handler = [counters, tool](Json) -> Task<Json> {
                            ++(tool == "a" ? counters->a : counters->b);
                            co_return Json("ran " + tool);
                          }});
  }
  // The permission middleware is added after the tools, so listings and calls pass through it.
  server->add_middleware(std::make_shared<ToolPermissionMiddleware>());
  return server;
}

Json structured(const Json& result) { return result.at("structuredContent"); }

TEST(HttpEndToEnd, EachSessionSeesItsOwnIdentityAndTools) {
  FakeBackend verifier;
  // The verifier answers 401 to any key without its own reply and gives K1 and K2 different users
  // and tool lists.
  verifier.reply(401, "{}");
  verifier.reply_for_key("K1", 200, R"({"valid": true, "user_id": "u1", "allowed_tools": ["whoami", "a"]})");
  verifier.reply_for_key("K2", 200, R"({"valid": true, "user_id": "u2", "allowed_tools": ["whoami", "b"]})");
  auto counters = std::make_shared<Counters>();
  auto server = test_server(counters);
  // The API-key gatewarden wraps the server's HTTP app and checks bearer keys at the verifier's
  // /verify URL before any MCP request reaches the server.
  auto guard = std::make_shared<corvix::mcp::gatewarden::ApiKeyGatewarden>(
      server->http_app(), corvix::mcp::gatewarden::GatewardenOptions{.auth_verify_url = verifier.url("/verify")});
  ServedApp served(corvix::mcp::gatewarden::ApiKeyGatewarden::as_app(guard));

  McpHttpClient one(served.port(), {"Authorization: Bearer K1"});
  McpHttpClient two(served.port(), {"Authorization: Bearer K2"});
  one.initialize();
  two.initialize();
  // Each session's listing is filtered by its own key's allowed tools.
  EXPECT_EQ(one.tool_names(), (std::vector<std::string>{"whoami", "a"}));
  EXPECT_EQ(two.tool_names(), (std::vector<std::string>{"whoami", "b"}));

  const auto started = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&one] { return one.call_tool("whoami"); });
  auto second = std::async(std::launch::async, [&two] { return two.call_tool("whoami"); });
  const Json r1 = first.get();
  const Json r2 = second.get();
  // Two sequential calls would take at least 400 ms. Finishing under 380 ms shows that both
  // handlers ran at once, yet each still saw its own identity.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 380ms);  // both slept at once
  // whoami is not a base tool, so it appears among extra_tools. The names come out as a before
  // whoami, in the set's order.
  EXPECT_EQ(structured(r1), (Json{{"user_id", "u1"}, {"extra_tools", {"a", "whoami"}}}));
  EXPECT_EQ(structured(r2), (Json{{"user_id", "u2"}, {"extra_tools", {"b", "whoami"}}}));

  const Json refused = one.call_tool("b");
  EXPECT_EQ(refused.at("isError"), true);
  EXPECT_EQ(refused.at("content")[0].at("text"), REFUSED_B);
  // b's counter stays 0, so the refusal happens before the handler runs. The same tool then runs
  // for K2.
  EXPECT_EQ(counters->b.load(), 0);
  EXPECT_EQ(two.call_tool("b").at("content")[0].at("text"), "ran b");
  EXPECT_EQ(counters->b.load(), 1);

  // A bad key never reaches the server.
  McpHttpClient stranger(served.port(), {"Authorization: Bearer nope"});
  // The verifier's default 401 is returned directly for the unknown key.
  EXPECT_EQ(stranger.post(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}).status, 401);
}

// A path the API-key middleware leaves open ("/mcp" under the prefix
// "/mcp/") admits callers without a key. The local login's policy is for a
// caller on this machine; one from elsewhere (a peer the server's seam
// names) gets the base tools only, whatever the login may use.
TEST(HttpEndToEnd, KeylessCallersFromElsewhereGetOnlyTheBaseTools) {
  corvix::testing::TempDir home;
  corvix::testing::ScopedEnv session_file("CORVIX_SESSION_FILE", (home.path() / "session.json").string());
  corvix::testing::ScopedEnv session("CORVIX_SESSION_ID", "s-owner");
  FakeBackend back_end;
  back_end.reply(200, R"({"success": true, "permission_enabled": false})");
  corvix::testing::ScopedEnv marlo("CORVIX_MARLO_URL", back_end.url("/"));
  corvix::testing::NoProxy no_proxy;
  // Any cached stdio policy is cleared, so this test's fake backend is consulted afresh.
  invalidate_stdio_cache();
  auto counters = std::make_shared<Counters>();
  auto server = test_server(counters);
  // Each call builds a new gatewarden with key K that protects only paths under "/mcp/". With a
  // peer given, the reader reports that address on port 40000. Without one, the server's default
  // peer detection applies.
  const auto serve = [&](std::optional<std::string> peer) {
    auto guard = std::make_shared<corvix::mcp::gatewarden::ApiKeyGatewarden>(
        server->http_app(), corvix::mcp::gatewarden::GatewardenOptions{
                                .api_key = "K", .protected_path_prefixes = std::vector<std::string>{"/mcp/"}});
    corvix::http::HttpServerOptions options;
    if (peer) {
      options.peer_reader = [peer](int) { return std::optional<corvix::http::PeerAddress>({*peer, 40000}); };
    }
    return std::make_unique<ServedApp>(corvix::mcp::gatewarden::ApiKeyGatewarden::as_app(guard), std::move(options));
  };

  // A public address, a private address and an IPv6 local address are all treated as elsewhere.
  // None of the registered tools is a base tool, so the listing is empty and a is refused.
  for (const char* remote : {"203.0.113.9", "10.1.2.3", "fd00::7"}) {
    auto elsewhere = serve(remote);
    McpHttpClient stranger(elsewhere->port(), {});
    stranger.initialize();
    EXPECT_EQ(stranger.tool_names(), std::vector<std::string>{}) << remote;
    EXPECT_EQ(stranger.call_tool("a").at("content")[0].at("text"),
              "无权限调用工具 a：当前账号的角色未开通该工具，请联系管理员配置 MCP 工具权限")
        << remote;
  }
  EXPECT_EQ(counters->a.load(), 0);
  // No remote caller caused a backend request, so the local login's policy was never fetched for
  // them.
  EXPECT_EQ(back_end.requests(), 0);

  // On this machine the local login's policy applies, as over stdio.
  auto here = serve(std::nullopt);
  McpHttpClient local(here->port(), {});
  local.initialize();
  // The backend reports permission_enabled false, so every tool is listed and a runs. The listing
  // and the call together made exactly one request, so the fetched policy was reused.
  EXPECT_EQ(local.tool_names(), (std::vector<std::string>{"whoami", "a", "b"}));
  EXPECT_EQ(local.call_tool("a").at("content")[0].at("text"), "ran a");
  EXPECT_EQ(back_end.requests(), 1);
  // Cleared again so later tests do not inherit this policy.
  invalidate_stdio_cache();
}

// Runs the stdio transport of `server` on a loop, over pipes.
class StdioSession {
 public:
  // The server reads requests from to_server_[0] and writes replies to from_server_[1]. The test
  // uses the opposite ends, and serve_stdio is spawned as a task on loop_.
  explicit StdioSession(McpServer& server) {
    if (::pipe(to_server_) != 0 || ::pipe(from_server_) != 0) throw std::runtime_error("pipe");
    serving_ = loop_.spawn(server.serve_stdio(to_server_[0], from_server_[1]));
  }
  ~StdioSession() {
    // Closing the input lets the server see end of input and finish before waiting. Errors from
    // the finished task are ignored, and the remaining descriptors are closed afterwards.
    close_input();
    try {
      serving_->wait();
    } catch (...) {
    }
    for (int fd : {to_server_[0], from_server_[0], from_server_[1]}) ::close(fd);
  }
  void send(const std::string& line) {
    // Each message is one line ended by a newline, written in a single call and checked for a full
    // write.
    const std::string framed = line + "\n";
    ASSERT_EQ(::write(to_server_[1], framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
  }
  Json receive() {
    std::string line;
    char c;
    while (::read(from_server_[0], &c, 1) == 1 && c != '\n') line += c;
    return corvix::support::parse_json_text(line);
  }
  void close_input() {
    if (to_server_[1] >= 0) ::close(to_server_[1]);
    to_server_[1] = -1;
  }

 private:
  int to_server_[2] = {-1, -1};
  int from_server_[2] = {-1, -1};
  corvix::support::runtime::EventLoop loop_;
  std::optional<corvix::support::runtime::TaskHandle<void>> serving_;
};

TEST(StdioEndToEnd, TheLocalLoginsPolicyFiltersAndRefuses) {
  corvix::testing::TempDir home;
  corvix::testing::ScopedEnv session_file("CORVIX_SESSION_FILE", (home.path() / "session.json").string());
  corvix::testing::ScopedEnv session("CORVIX_SESSION_ID", "s-1");
  FakeBackend back_end;
  back_end.reply(200, R"({"success": true, "allowed_tools": ["a"]})");
  corvix::testing::ScopedEnv marlo("CORVIX_MARLO_URL", back_end.url("/"));
  invalidate_stdio_cache();
  auto counters = std::make_shared<Counters>();
  auto server = test_server(counters);
  {
    StdioSession stdio(*server);
    stdio.send(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05"}})");
    EXPECT_EQ(stdio.receive().at("result").at("protocolVersion"), "2024-11-05");
    stdio.send(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
    stdio.send(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})");
    const Json listed = stdio.receive();
    EXPECT_EQ(listed.at("id"), 2);
    // The backend allows only a, and none of the registered tools is a base tool, so the listing
    // holds a single tool.
    ASSERT_EQ(listed.at("result").at("tools").size(), 1u);
    EXPECT_EQ(listed.at("result").at("tools")[0].at("name"), "a");
    stdio.send(R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "b", "arguments": {}}})");
    const Json refused = stdio.receive().at("result");
    EXPECT_EQ(refused.at("isError"), true);
    EXPECT_EQ(refused.at("content")[0].at("text"), REFUSED_B);
    stdio.send(R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "a"}})");
    EXPECT_EQ(stdio.receive().at("result").at("content")[0].at("text"), "ran a");
    stdio.send("not json");
    // A line that is not JSON gets a JSON-RPC parse error (-32700), and the server keeps answering
    // afterwards.
    EXPECT_EQ(stdio.receive().at("error").at("code"), -32700);
  }
  EXPECT_EQ(counters->a.load(), 1);
  EXPECT_EQ(counters->b.load(), 0);
  // Initialization, listing and two calls made just one backend request, so the local policy is
  // fetched once and then cached.
  EXPECT_EQ(back_end.requests(), 1);
  invalidate_stdio_cache();
}

}  // namespace
}  // namespace corvix::mcp::permissions
