// Remote verification against a verifier that answers badly on purpose: a
// small compressed reply that decodes to a huge one, and a reply that
// trickles in for ever. Either ends as an unreachable verifier (grace, else
// unavailable) within bounded time and memory, while keys in the cache are
// served meanwhile.
#include <gtest/gtest.h>

#include "corvix/mcp/gatewarden.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "testing/gzip.h"
#include "testing/upload_server.h"
#include "testing_mcp/mcp_fixtures.h"

namespace corvix::mcp::gatewarden {
namespace {

using corvix::support::LogLevel;
using corvix::support::runtime::EventLoop;
using corvix::testing::LogCapture;
using corvix::testing::ManualClock;
using corvix::testing::ScriptedReply;
using corvix::testing::UploadServer;
using namespace std::chrono_literals;

Task<void> never_called_app(Scope, Receive, Send) { co_return; }

constexpr const char* VALID_REPLY = R"({"valid": true, "user_id": "u1"})";

std::string compact(const char* json) { return corvix::support::dump_compact(corvix::support::parse_json_text(json)); }

class HostileVerifier : public ::testing::Test {
 protected:
  // The reply, or "unavailable: <description>".
  Task<std::string> verify(std::string key) {
    try {
      std::optional<Json> reply = co_await guard_.verify_remote(key);
      co_return reply ? corvix::support::dump_compact(*reply) : "null";
    } catch (const ApiKeyVerificationUnavailable& e) {
      co_return std::string("unavailable: ") + e.what();
    }
  }
  std::string verify_now(const std::string& key) { return loop_.run(verify(key)); }

  // "graced" was accepted 61 s ago (a request is due, and a failure of it
  // is covered by grace), "fresh" just now (answered from the cache).
  void accept_graced_and_fresh_keys() {
    server_.script({{.body = VALID_REPLY}, {.body = VALID_REPLY}});
    ASSERT_EQ(verify_now("graced"), compact(VALID_REPLY));
    clock_.advance(61s);
    ASSERT_EQ(verify_now("fresh"), compact(VALID_REPLY));
  }

  std::vector<std::string> warnings() const { return logs_.messages("corvix.mcp", LogLevel::warning); }

  LogCapture logs_;
  corvix::testing::NoProxy no_proxy_;
  UploadServer server_;
  ManualClock clock_;
  EventLoop loop_;
  ApiKeyGatewarden guard_{never_called_app,
                          {.auth_verify_url = server_.url("/v1/mcp/verify-key"),
                           .clock = clock_.function(),
                           .verify_timeouts = corvix::support::AsyncHttpTimeouts{
                               .connect = 2s, .read = 300ms, .pool = 2s, .total = 600ms}}};
};

TEST_F(HostileVerifier, AReplyThatDecodesPastTheLimitIsAnUnreadableReply) {
  accept_graced_and_fresh_keys();
  // 64 MiB of JSON once decoded, about 64 KiB on the wire.
  const std::string bomb = corvix::testing::gzip_padded(R"({"valid": true, "pad": ")", 64ull << 20, ' ', R"("})");
  ScriptedReply reply{.body = bomb, .headers = {{"Content-Encoding", "gzip"}}};
  server_.script({reply, reply});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(verify_now("graced"), compact(VALID_REPLY));
  EXPECT_EQ(verify_now("new"), "unavailable: HttpReplyTooLarge: the reply body exceeds 65536 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_NE(warnings()[0].find("HttpReplyTooLarge"), std::string::npos) << warnings()[0];
  EXPECT_EQ(verify_now("fresh"), compact(VALID_REPLY));
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(HostileVerifier, AReplyThatTricklesInEndsAtTheTotalLimit) {
  accept_graced_and_fresh_keys();
  // A byte every 20 ms for 2 s: never silent for the read time-out.
  const ScriptedReply trickle{.body = std::string(100, ' ') + VALID_REPLY, .trickle_bytes = 100, .trickle_pause = 20ms};
  server_.script({trickle, trickle});
  auto body = [this]() -> Task<void> {
    const auto start = std::chrono::steady_clock::now();
    auto graced = corvix::support::runtime::spawn(verify("graced"));
    // While it trickles, a key in the cache is answered at once.
    co_await corvix::support::runtime::sleep_for(100ms);
    EXPECT_EQ(co_await verify("fresh"), compact(VALID_REPLY));
    EXPECT_FALSE(graced.done());
    EXPECT_EQ(co_await graced.join(), compact(VALID_REPLY));
    EXPECT_EQ(co_await verify("new"),
              "unavailable: HttpTimeoutError: the request took longer than its limit of 600 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
  };
  loop_.run(body());
  const std::vector<std::string> expected = {
      "远程校验 API Key 临时失败(HttpTimeoutError: the request took longer than its limit of 600 ms)，命中过期缓存宽限放行",
      "远程校验 API Key 失败且无可用缓存宽限: HttpTimeoutError: the request took longer than its limit of 600 ms"};
  EXPECT_EQ(warnings(), expected);
}

}  // namespace
}  // namespace corvix::mcp::gatewarden
