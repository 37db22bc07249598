// The middleware on a real server over sockets: refusal bytes, pass-through
// cases, admission in each mode, and a server that survives bad requests
// and vanishing clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "corvix/mcp/context.h"
#include "corvix/mcp/gatewarden.h"
#include "corvix/support/json_reader.h"
#include "testing/fixtures.h"
#include "testing_mcp/mcp_fixtures.h"

namespace corvix::mcp::gatewarden {
namespace {

using corvix::http::Message;
using corvix::testing::FakeBackend;
using corvix::testing::http_request;
using corvix::testing::raw_exchange;
using corvix::testing::ServedApp;

constexpr const char* BODY_401 = R"({"error":"Unauthorized","message":"Invalid or missing API Key","reason":"invalid_api_key"})";
constexpr const char* BODY_503 =
    R"({"error":"Service Unavailable","message":"API Key verification service temporarily unavailable","reason":"auth_service_unavailable"})";

// Answers with what the middleware left for the application.
Task<void> echo_identity(Scope scope, Receive, Send send) {
  Json seen = Json::object();
  for (const char* key : {"mcp_api_key", "mcp_auth_mode", "mcp_user_id", "mcp_user_email", "mcp_allowed_tools",
                          "mcp_permission_enabled"}) {
    if (scope->contains(key)) seen[key] = (*scope)[key];
  }
  const std::optional<Json> ctx = corvix::mcp::context::mcp_request_ctx.get();
  seen["ctx"] = ctx ? *ctx : Json(nullptr);
  co_await corvix::http::send_json(send, 200, std::move(seen));
}

std::shared_ptr<ApiKeyGatewarden> guard_of(GatewardenOptions options, corvix::http::App app = echo_identity) {
  return std::make_shared<ApiKeyGatewarden>(std::move(app), std::move(options));
}

Json body_json(const corvix::testing::RawResponse& response) { return corvix::support::parse_json_text(response.body); }

TEST(Refusals, AreTheExactBytesWithoutContentLength) {
  corvix::testing::ScopedEnv cors("CORVIX_CORS_ALLOW_ORIGINS", "https://app.example.com, https://other.example.com");
  FakeBackend verifier;
  verifier.reply(502, "bad gateway");
  ServedApp fixed(ApiKeyGatewarden::as_app(guard_of({.api_key = "K"})));
  ServedApp remote(ApiKeyGatewarden::as_app(guard_of({.auth_verify_url = verifier.url("/v1/mcp/verify-key")})));

  const auto refused = raw_exchange(fixed.port(), http_request("POST", "/mcp", {"Origin: https://app.example.com"}, "{}"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, BODY_401);
  EXPECT_EQ(refused.body.size(), 90u);
  const std::vector<std::pair<std::string, std::string>> expected_401 = {
      {"content-type", "application/json"},
      {"www-authenticate", R"(Bearer realm="corvix-mcp")"},
      {"access-control-allow-origin", "https://app.example.com"},
      {"access-control-allow-credentials", "true"},
      {"vary", "Origin"},
      {"transfer-encoding", "chunked"},
      {"connection", "close"}};  // the server's: a refused client's connection ends
  EXPECT_EQ(refused.headers, expected_401);

  const auto unavailable = raw_exchange(remote.port(), http_request("GET", "/mcp?api_key=K"));
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, BODY_503);
  EXPECT_EQ(unavailable.body.size(), 132u);
  const std::vector<std::pair<std::string, std::string>> expected_503 = {
      {"content-type", "application/json"}, {"retry-after", "5"}, {"transfer-encoding", "chunked"}};
  EXPECT_EQ(unavailable.headers, expected_503);
}

TEST(PassThrough, SkipsTheCheckOnlyWhereItShould) {
  ServedApp served(ApiKeyGatewarden::as_app(guard_of({.api_key = "K", .protected_path_prefixes = std::vector<std::string>{"/mcp"}})));
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "/mcp", 200},       {"options", "/mcp", 401},         {"POST", "/messages/x", 200},
      {"POST", "/messages", 200},     {"GET", "/mcpx", 401},            {"GET", "/mcp/deep", 401},
      {"GET", "/health", 200},        {"GET", "/mcp?api_key=K", 200},
  };
  for (const Case& c : cases) {
    const auto response = raw_exchange(served.port(), http_request(c.method, c.target));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
  }
  // "/messages" without the slash is no message post, but it is unprotected
  // here; with every path protected it needs a key.
  ServedApp everything(ApiKeyGatewarden::as_app(guard_of({.api_key = "K"})));
  EXPECT_EQ(raw_exchange(everything.port(), http_request("POST", "/messages")).status, 401);
  EXPECT_EQ(raw_exchange(everything.port(), http_request("POST", "/messages/1")).status, 200);
  // What passes through carries no identity.
  EXPECT_EQ(body_json(raw_exchange(served.port(), http_request("GET", "/health"))), (Json{{"ctx", nullptr}}));
}

TEST(Admission, WritesTheScopeKeysAndContextOfEachMode) {
  FakeBackend verifier;
  verifier.reply(200, R"({"valid": true, "user_id": 42, "email": "r@x.io", "allowed_tools": ["a"], "extra": 1})");
  ServedApp remote(ApiKeyGatewarden::as_app(guard_of({.api_key = "K", .auth_verify_url = verifier.url("/verify")})));
  const Json remote_seen = body_json(raw_exchange(remote.port(), http_request("GET", "/mcp", {"Authorization: Bearer R1"})));
  EXPECT_EQ(remote_seen, corvix::support::parse_json_text(R"({
      "mcp_api_key": "R1", "mcp_auth_mode": "remote", "mcp_user_id": 42, "mcp_user_email": "r@x.io",
      "mcp_allowed_tools": ["a"], "mcp_permission_enabled": null,
      "ctx": {"api_key": "R1", "auth_mode": "remote", "user_id": 42, "email": "r@x.io", "allowed_tools": ["a"],
              "permission_enabled": null}})"));

  ServedApp fixed(ApiKeyGatewarden::as_app(guard_of({.api_key = "K"})));
  EXPECT_EQ(body_json(raw_exchange(fixed.port(), http_request("GET", "/mcp", {"X-MCP-Proxy-Auth: Bearer K"}))),
            corvix::support::parse_json_text(R"({"mcp_api_key": "K", "mcp_auth_mode": "fixed",
      "ctx": {"api_key": "K", "auth_mode": "fixed", "user_id": null, "email": null, "allowed_tools": null,
              "permission_enabled": null}})"));
  EXPECT_EQ(raw_exchange(fixed.port(), http_request("GET", "/mcp", {"Authorization: Bearer k"})).status, 401);

  // The trusted identity wins over a wrong key; the key stays out.
  ServedApp internal(ApiKeyGatewarden::as_app(guard_of({.api_key = "K", .trust_upstream_vantry_identity = true})));
  EXPECT_EQ(body_json(raw_exchange(internal.port(), http_request("GET", "/mcp?api_key=wrong", {"X-Vantry-User-Email: U@X.IO"}))),
            corvix::support::parse_json_text(R"({"mcp_auth_mode": "internal", "mcp_user_id": null,
      "mcp_user_email": "u@x.io", "mcp_allowed_tools": null, "mcp_permission_enabled": false,
      "ctx": {"api_key": null, "auth_mode": "internal", "user_id": null, "email": "u@x.io", "allowed_tools": null,
              "permission_enabled": false}})"));

  // An empty fixed key admits nobody, not even with an empty bearer.
  ServedApp empty(ApiKeyGatewarden::as_app(guard_of({.api_key = ""})));
  EXPECT_EQ(raw_exchange(empty.port(), http_request("GET", "/mcp", {"Authorization: Bearer "})).status, 401);
}

TEST(Admission, FixedKeyContextIsTheSameForEveryRequestAndTakesAUserWrittenInFront) {
  auto guard = guard_of({.api_key = "K"});
  // Something in front of the middleware put a user into the scope: the
  // fixed mode writes none, so that user goes into the context.
  corvix::http::App in_front = [guard](Scope scope, Receive receive, Send send) {
    if (scope->value("path", "") == "/mcp/user") (*scope)["mcp_user_id"] = 7;
    return (*guard)(std::move(scope), std::move(receive), std::move(send));
  };
  ServedApp served(in_front);
  const Json plain_context = corvix::support::parse_json_text(
      R"({"api_key": "K", "auth_mode": "fixed", "user_id": null, "email": null, "allowed_tools": null, "permission_enabled": null})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(body_json(raw_exchange(served.port(), http_request("GET", "/mcp", {"Authorization: Bearer K"}))).at("ctx"),
              plain_context);
  }
  EXPECT_EQ(body_json(raw_exchange(served.port(), http_request("GET", "/mcp/user", {"Authorization: Bearer K"}))).at("ctx"),
            corvix::support::parse_json_text(
                R"({"api_key": "K", "auth_mode": "fixed", "user_id": 7, "email": null, "allowed_tools": null, "permission_enabled": null})"));
  EXPECT_EQ(body_json(raw_exchange(served.port(), http_request("GET", "/mcp", {"Authorization: Bearer K"}))).at("ctx"),
            plain_context);
}

TEST(Admission, LogsTheModeOnceAtConstruction) {
  corvix::testing::LogCapture logs;
  guard_of({.api_key = "K", .auth_verify_url = "https://u:secret@back.example/v1/mcp/verify-key?k=hidden"});
  guard_of({.api_key = "K"});
  guard_of({.trust_upstream_vantry_identity = true});
  const auto info = logs.messages("corvix.mcp", corvix::support::LogLevel::info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "MCP Server 运行在远程校验模式，校验地址: https://back.example/v1/mcp/verify-key");
  EXPECT_EQ(info[1], "MCP Server 运行在固定 API Key 模式");
  const auto warnings = logs.messages("corvix.mcp", corvix::support::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "MCP Server 未配置任何 API Key 鉴权！");
  EXPECT_NE(warnings[1].find("loopback,unix"), std::string::npos);
  EXPECT_FALSE(logs.any_contains("secret"));
  EXPECT_FALSE(logs.any_contains("hidden"));
}

// Starts a chunked response, then fails.
Task<void> start_then_fail(Scope, Receive, Send send) {
  Message start = corvix::http::response_start(200, {{"content-type", "text/plain"}});
  co_await send(std::move(start));
  Message part = corvix::http::response_body("part", true);
  co_await send(std::move(part));
  throw std::runtime_error("application failed");
}

TEST(Robustness, ClosesUnfinishedResponsesAndKeepsServing) {
  corvix::testing::LogCapture logs;
  ServedApp served(ApiKeyGatewarden::as_app(guard_of({.api_key = "K"}, start_then_fail)));
  const auto response = raw_exchange(served.port(), http_request("GET", "/mcp?api_key=K"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "part");
  EXPECT_TRUE(response.raw.ends_with("4\r\npart\r\n0\r\n\r\n"));

  // Invalid UTF-8 in the query: a 500, and the next request is served.
  ServedApp fixed(ApiKeyGatewarden::as_app(guard_of({.api_key = "K"})));
  EXPECT_EQ(raw_exchange(fixed.port(), http_request("GET", "/mcp?api_key=\xFF\xFE")).status, 500);
  EXPECT_EQ(raw_exchange(fixed.port(), http_request("GET", "/mcp?api_key=K")).status, 200);
}

// Streams slowly, so the client can leave in the middle.
Task<void> slow_stream(Scope, Receive, Send send) {
  Message start = corvix::http::response_start(200, {{"content-type", "text/plain"}});
  co_await send(std::move(start));
  for (int i = 0; i < 40; ++i) {
    Message part = corvix::http::response_body(std::string(64 * 1024, 'x'), true);
    co_await send(std::move(part));
    co_await corvix::support::runtime::sleep_for(std::chrono::milliseconds(5));
  }
  Message last = corvix::http::response_body("", false);
  co_await send(std::move(last));
}

TEST(Robustness, AClientLeavingMidResponseNeverStopsTheServer) {
  ServedApp served(ApiKeyGatewarden::as_app(guard_of({.api_key = "K"}, slow_stream)));
  for (int round = 0; round < 3; ++round) {
    const int fd = corvix::testing::connect_loopback(served.port());
    const std::string request = http_request("GET", "/mcp?api_key=K");
    ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
    char buffer[1024];
    ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
    // Leave with unread data: the peer sees a reset.
    linger hard{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  const auto whole = raw_exchange(served.port(), http_request("GET", "/mcp?api_key=K"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 40u * 64 * 1024);
}

// A client that leaves while its admitted request's body is read is the
// middleware's debug line and nothing more: no error logged, and nothing
// written to where the client was (one that only ended its input included).
TEST(Robustness, AClientLeavingMidBodyIsADebugLineOnly) {
  corvix::testing::LogCapture logs;
  auto reading = std::make_shared<std::atomic<int>>(0);
  corvix::http::App read_then_answer = [reading](Scope, Receive receive, Send send) -> Task<void> {
    ++*reading;
    Message body = co_await receive();
    corvix::http::HeaderPairs headers{{"content-type", "text/plain"}};
    co_await corvix::http::send_response(send, 200, std::move(headers), std::to_string(body.body.size()));
  };
  ServedApp served(ApiKeyGatewarden::as_app(guard_of({.api_key = "K"}, read_then_answer)));
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer K\r\n"
                           "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"jsonrpc\": ";
  const auto wait_until = [](const auto& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  enum class Leave { close, reset, half_close };
  int left = 0;
  for (const Leave leave : {Leave::close, Leave::reset, Leave::half_close}) {
    const int fd = corvix::testing::connect_loopback(served.port());
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    wait_until([&] { return reading->load() == left + 1; });
    std::string written;
    if (leave == Leave::half_close) {
      ::shutdown(fd, SHUT_WR);
      timeval limit{.tv_sec = 3, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[1024];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        written.append(buffer, static_cast<std::size_t>(n));
      }
    } else if (leave == Leave::reset) {
      linger hard{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    ++left;
    wait_until([&] { return served.stats().open == 0; });
    EXPECT_EQ(written, "");
  }
  EXPECT_EQ(logs.messages(LOGGER_NAME, corvix::support::LogLevel::debug),
            std::vector<std::string>(3, "客户端断开连接: /mcp"));
  for (const auto& record : logs.records()) {
    EXPECT_LT(record.level, corvix::support::LogLevel::warning) << record.message;
  }
}

// In process: the context is restored however the application ends.
TEST(Admission, RestoresTheRequestContextOnEveryWayOut) {
  corvix::support::runtime::EventLoop loop;
  auto failing = [](Scope, Receive, Send) -> Task<void> {
    throw std::logic_error("boom");
    co_return;
  };
  for (const bool fail : {false, true}) {
    auto guard = guard_of({.api_key = "K"}, fail ? corvix::http::App(failing) : corvix::http::App(echo_identity));
    auto run = [guard, fail]() -> Task<void> {
      auto scope = std::make_shared<Json>(Json{{"type", "http"}, {"method", "GET"}, {"path", "/mcp"},
                                               {"query_string", "api_key=K"}, {"headers", Json::array()}});
      std::vector<Message> sent;
      Receive receive = []() -> Task<Message> { co_return corvix::http::Message{.type = "http.request"}; };
      Send send = [&sent](Message m) -> Task<void> {
        sent.push_back(std::move(m));
        co_return;
      };
      bool threw = false;
      try {
        co_await (*guard)(scope, receive, send);
      } catch (const std::logic_error&) {
        threw = true;
      }
      EXPECT_EQ(threw, fail);
      EXPECT_EQ(corvix::mcp::context::mcp_request_ctx.get(), std::nullopt);
      EXPECT_EQ(sent.size(), fail ? 0u : 2u);
    };
    loop.run(run());
  }
}

TEST(FixedKeyProvider, AnswersTheConfiguredKeyOnly) {
  corvix::support::runtime::EventLoop loop;
  const FixedApiKeyAuthProvider provider("K");
  const std::optional<AccessToken> token = loop.run(provider.verify_token("K"));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "K");
  EXPECT_EQ(token->client_id, "default");
  EXPECT_EQ(token->scopes, std::vector<std::string>{"corvix:mcp"});
  EXPECT_EQ(loop.run(provider.verify_token("k")), std::nullopt);
}

}  // namespace
}  // namespace corvix::mcp::gatewarden
