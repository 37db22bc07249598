// Remote verification against a counting fake back end, with a clock the
// test moves: the fresh and grace windows, clear rejections, transient
// failures, and what reaches the log.
#include <gtest/gtest.h>

#include "corvix/mcp/gatewarden.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "testing/loopback_socket.h"
#include "testing_mcp/mcp_fixtures.h"

namespace corvix::mcp::gatewarden {
namespace {

using corvix::support::LogLevel;
using corvix::support::runtime::EventLoop;
using corvix::testing::FakeBackend;
using corvix::testing::LogCapture;
using corvix::testing::ManualClock;
using namespace std::chrono_literals;

Task<void> unused_app(Scope, Receive, Send) { co_return; }

constexpr const char* VALID = R"({"valid": true, "user_id": "u1", "allowed_tools": ["a"]})";
constexpr const char* GRACE_HTTP_503 = "远程校验 API Key 临时失败(HTTP 503)，命中过期缓存宽限放行";
constexpr const char* NO_GRACE_HTTP_503 = "远程校验 API Key 失败且无可用缓存宽限: HTTP 503";

class RemoteVerification : public ::testing::Test {
 protected:
  RemoteVerification()
      : guard_(unused_app, {.auth_verify_url = backend_.url("/v1/mcp/verify-key"), .clock = clock_.function()}) {}

  // The reply, or "unavailable: <description>".
  std::string verify(std::optional<std::string> key) {
    auto call = [this, key]() -> Task<std::string> {
      try {
        std::optional<Json> reply = co_await guard_.verify_remote(key);
        co_return reply ? corvix::support::dump_compact(*reply) : "null";
      } catch (const ApiKeyVerificationUnavailable& e) {
        co_return std::string("unavailable: ") + e.what();
      }
    };
    return loop_.run(call());
  }

  std::vector<std::string> warnings() const { return logs_.messages("corvix.mcp", LogLevel::warning); }

  LogCapture logs_;
  FakeBackend backend_;
  ManualClock clock_;
  EventLoop loop_;
  ApiKeyGatewarden guard_;
};

TEST_F(RemoteVerification, FreshSuccessAnswersWithoutARequestForSixtySeconds) {
  backend_.reply(200, VALID);
  EXPECT_EQ(verify("K"), corvix::support::dump_compact(corvix::support::parse_json_text(VALID)));
  EXPECT_EQ(backend_.requests(), 1);
  EXPECT_EQ(backend_.last_params().at("api_key"), "K");
  EXPECT_EQ(backend_.last_headers().at("x-mcp-api-key"), "K");
  EXPECT_EQ(backend_.last_headers().at("x-corvix-version"), "0.1.0");
  clock_.advance(59s);
  EXPECT_EQ(verify("K"), corvix::support::dump_compact(corvix::support::parse_json_text(VALID)));
  EXPECT_EQ(backend_.requests(), 1);
  clock_.advance(1s);
  verify("K");
  EXPECT_EQ(backend_.requests(), 2);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RemoteVerification, GraceCoversAnOutageUntilThreeHundredSecondsAfterTheLastSuccess) {
  backend_.reply(200, VALID);
  verify("K");
  backend_.reply(503, "down");
  clock_.advance(120s);
  EXPECT_EQ(verify("K"), corvix::support::dump_compact(corvix::support::parse_json_text(VALID)));
  clock_.advance(179s);  // 299 s: graced answers did not renew the entry
  EXPECT_EQ(verify("K"), corvix::support::dump_compact(corvix::support::parse_json_text(VALID)));
  clock_.advance(1s);
  EXPECT_EQ(verify("K"), "unavailable: HTTP 503");
  const std::vector<std::string> expected = {GRACE_HTTP_503, GRACE_HTTP_503, NO_GRACE_HTTP_503};
  EXPECT_EQ(warnings(), expected);
  EXPECT_EQ(backend_.requests(), 4);
}

TEST_F(RemoteVerification, AClearRejectionEvictsAndGetsNoGrace) {
  backend_.reply(200, VALID);
  verify("K");
  clock_.advance(100s);
  backend_.reply(401, "{}");
  EXPECT_EQ(verify("K"), "null");
  EXPECT_EQ(guard_.verify_cache_size(), 0u);
  backend_.reply(500, "oops");
  EXPECT_EQ(verify("K"), "unavailable: HTTP 500");
}

TEST_F(RemoteVerification, OnlyATruthyValidAccepts) {
  for (const char* body : {"{}", R"({"valid": false})", R"({"valid": null})", R"({"valid": 0})", R"({"valid": ""})",
                           R"({"valid": []})"}) {
    backend_.reply(200, VALID);
    clock_.advance(61s);
    verify("K");
    clock_.advance(61s);
    backend_.reply(200, body);
    EXPECT_EQ(verify("K"), "null") << body;
    EXPECT_EQ(guard_.verify_cache_size(), 0u) << body;
  }
  backend_.reply(200, R"({"valid": "false"})");
  EXPECT_EQ(verify("K"), R"({"valid": "false"})");
}

TEST_F(RemoteVerification, OtherStatusesAndUnreadableRepliesAreTransient) {
  struct Case {
    int status;
    const char* body;
    const char* description_start;
  };
  const std::vector<Case> cases = {{404, "{}", "HTTP 404"},
                                   {429, "{}", "HTTP 429"},
                                   {302, "{}", "HTTP 302"},
                                   {403, "{}", nullptr},
                                   {200, "", "JsonReadError: "},
                                   {200, "[1]", "runtime_error: "}};
  for (const Case& c : cases) {
    backend_.reply(c.status, c.body);
    const std::string outcome = verify("K-" + std::to_string(c.status) + c.body);
    if (!c.description_start) {
      EXPECT_EQ(outcome, "null");
    } else {
      EXPECT_EQ(outcome.rfind(std::string("unavailable: ") + c.description_start, 0), 0u) << outcome;
    }
  }
}

TEST_F(RemoteVerification, NoKeyNoRequest) {
  EXPECT_EQ(verify(std::nullopt), "null");
  EXPECT_EQ(verify(""), "null");
  EXPECT_EQ(verify("bad\r\nX-Injected: 1"), "null");
  EXPECT_EQ(backend_.requests(), 0);
  ApiKeyGatewarden no_url(unused_app, {.api_key = "K"});
  EXPECT_EQ(loop_.run(no_url.verify_remote("K")), std::nullopt);
}

TEST(RemoteVerificationTimeouts, AHangingVerifierIsAnsweredWithinTheReadTimeout) {
  LogCapture logs;
  FakeBackend backend;
  backend.hang(true);
  EventLoop loop;
  ApiKeyGatewarden guard(unused_app, {.auth_verify_url = backend.url("/verify"),
                                      .verify_timeouts = corvix::support::AsyncHttpTimeouts{
                                          .connect = 300ms, .read = 300ms, .pool = 300ms}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(loop.run(guard.verify_remote("K-hanging-secret")), ApiKeyVerificationUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  const auto warnings = logs.messages("corvix.mcp", LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("HttpTimeoutError: "), std::string::npos) << warnings[0];
  backend.hang(false);
}

TEST(RemoteVerificationSecrets, NoKeyOrUrlCredentialReachesALogOrError) {
  LogCapture logs;
  EventLoop loop;
  const int port = corvix::testing::unused_loopback_port();
  const std::string url = "http://user:pa55word@127.0.0.1:" + std::to_string(port) + "/verify?token=tok3n";
  ApiKeyGatewarden guard(unused_app, {.auth_verify_url = url});
  std::string message;
  try {
    loop.run(guard.verify_remote("K-very-secret-key"));
  } catch (const ApiKeyVerificationUnavailable& e) {
    message = e.what();
  }
  EXPECT_EQ(message.rfind("HttpError: ", 0), 0u) << message;
  for (const std::string secret : {"K-very-secret-key", "pa55word", "tok3n"}) {
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_FALSE(logs.any_contains(secret)) << secret;
  }
}

TEST(RemoteVerificationCache, KeepsDigestsAndStaysBounded) {
  FakeBackend backend;
  backend.reply(200, VALID);
  EventLoop loop;
  ManualClock clock;
  ApiKeyGatewarden guard(unused_app, {.auth_verify_url = backend.url("/verify"), .clock = clock.function()});
  loop.run(guard.verify_remote("K1"));
  loop.run(guard.verify_remote("K2"));
  EXPECT_EQ(guard.verify_cache_size(), 2u);
  // Past the grace window the entries can no longer answer: swept on the
  // next verification.
  clock.advance(301s);
  loop.run(guard.verify_remote("K3"));
  EXPECT_EQ(guard.verify_cache_size(), 1u);
}

}  // namespace
}  // namespace corvix::mcp::gatewarden
