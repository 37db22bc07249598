// The signed-in user of the HTTP API: which tokens pass, and what a route
// behind require_authenticated_user() sees and answers.
#include "corvix/api/deps.h"

#include <gtest/gtest.h>

#include "corvix/mcp/context.h"
#include "corvix/support/base64.h"
#include "corvix/support/hmac_sha256.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "testing/fixtures.h"
#include "testing_mcp/mcp_fixtures.h"

namespace corvix::api::deps {
namespace {

using corvix::support::base64url_encode;
using corvix::testing::http_request;
using corvix::testing::raw_exchange;
using corvix::support::runtime::Task;
using corvix::web::Request;
using corvix::web::Response;
using std::chrono::system_clock;

constexpr const char* SECRET = "test-secret-of-enough-length-0123456789";
const system_clock::time_point NOW = system_clock::time_point(std::chrono::seconds(1'800'000'000));

// Builds a compact JWT by hand, so tests can sign any header or payload, even malformed ones. It
// base64url-encodes the header and the payload, joins them with a dot, takes the HMAC-SHA256 of
// that text under `secret`, and appends the MAC, base64url-encoded, as the third part.
std::string signed_token(const std::string& header, const std::string& payload, const std::string& secret = SECRET) {
  const std::string signed_part = base64url_encode(header) + "." + base64url_encode(payload);
  const auto mac = corvix::support::hmac_sha256(secret, signed_part);
  // The MAC comes back as raw bytes, so it is copied into a std::string before it is encoded.
  return signed_part + "." + base64url_encode(std::string(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

const std::string HS256 = R"({"alg":"HS256","typ":"JWT"})";
// CLAIMS expires at 1800000060, which is 60 seconds after NOW, so every token built from CLAIMS is
// still live at the fixed clock.
const std::string CLAIMS = R"({"email":"ann@example.com","sid":"s-1","exp":1800000060})";

TEST(VerifyHs256Jwt, AcceptsAGoodTokenAndItsClaims) {
  const Json claims = verify_hs256_jwt(signed_token(HS256, CLAIMS), SECRET, NOW);
  EXPECT_EQ(claims.at("email"), "ann@example.com");
  EXPECT_EQ(claims.at("sid"), "s-1");
  // Round trip: claims re-signed by encode_hs256_jwt must verify back to exactly the same claims.
  EXPECT_EQ(verify_hs256_jwt(encode_hs256_jwt(claims, SECRET), SECRET, NOW), claims);
}

TEST(VerifyHs256Jwt, RefusesEveryOtherToken) {
  const std::string good = signed_token(HS256, CLAIMS);
  // A payload swapped under a valid header and signature.
  const std::string swapped = good.substr(0, good.find('.') + 1) +
                              base64url_encode(R"({"email":"eve@example.com","exp":1800000060})") +
                              good.substr(good.rfind('.'));
  // Each case carries its reason, which is streamed into the failure message. In the "expired"
  // case exp equals NOW exactly, so an expiry equal to the clock already counts as expired. In the
  // "not valid yet" case nbf lies 100 seconds after NOW.
  const struct {
    const char* why;
    std::string token;
  } cases[] = {
      {"another secret", signed_token(HS256, CLAIMS, "another-secret")},
      {"payload swapped", swapped},
      {"alg none", base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(CLAIMS) + "."},
      {"alg HS512", signed_token(R"({"alg":"HS512"})", CLAIMS)},
      {"alg in lower case", signed_token(R"({"alg":"hs256"})", CLAIMS)},
      {"no alg", signed_token(R"({"typ":"JWT"})", CLAIMS)},
      {"critical extension", signed_token(R"({"alg":"HS256","crit":["exp"]})", CLAIMS)},
      {"expired", signed_token(HS256, R"({"email":"a@b","exp":1800000000})")},
      {"no expiry", signed_token(HS256, R"({"email":"a@b"})")},
      {"expiry as text", signed_token(HS256, R"({"email":"a@b","exp":"1900000000"})")},
      {"not valid yet", signed_token(HS256, R"({"email":"a@b","exp":1900000000,"nbf":1800000100})")},
      {"payload not an object", signed_token(HS256, R"(["a"])")},
      {"header not JSON", signed_token("{alg", CLAIMS)},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".x"},
      {"padded signature", good + "="},
      {"empty", ""},
  };
  // Every case must throw InvalidToken in particular; any other exception type fails the case just
  // as a returned value would.
  for (const auto& c : cases) EXPECT_THROW(verify_hs256_jwt(c.token, SECRET, NOW), InvalidToken) << c.why;
}

// A route behind the dependency that reports what it saw of the caller.
class SignedInRoute : public ::testing::Test {
 protected:
  // Registers one GET route under /api whose only dependency is require_authenticated_user. Its
  // clock is pinned to NOW, so expiry behaves as in the verify tests above.
  SignedInRoute() {
    corvix::web::Router router({.prefix = "/api"});
    router.get(
        "/me",
        [](Request& request) -> Task<Response> {
          // The handler answers with three views of the caller: the USER_EMAIL dependency, the MCP
          // request context (null Json when unset), and the current JWT (empty string when unset).
          Json seen = Json::object();
          seen["email"] = request.dependency(USER_EMAIL);
          seen["context"] = corvix::mcp::context::mcp_request_ctx.get().value_or(Json());
          seen["jwt"] = corvix::mcp::context::get_current_jwt().value_or("");
          co_return corvix::web::JsonResponse(std::move(seen));
        },
        {.dependencies = {require_authenticated_user({.clock = [] { return NOW; }})}});
    corvix::web::WebApp web;
    web.include_router(router);
    served = std::make_unique<corvix::testing::ServedApp>(web.app());
  }

  corvix::testing::RawResponse get(const std::vector<std::string>& headers) {
    return raw_exchange(served->port(), http_request("GET", "/api/me", headers));
  }

  // `secret` is declared before `served`, so members set JWT_SECRET_ENV before the constructor
  // body builds the app. They are destroyed in reverse order, so the server stops before the
  // variable is restored.
  corvix::testing::ScopedEnv secret{JWT_SECRET_ENV, SECRET};
  std::unique_ptr<corvix::testing::ServedApp> served;
};

TEST_F(SignedInRoute, PutsTheCallerIntoTheRequestContext) {
  // The scheme is written "bearer" in lower case and is still accepted. The numeric sub claim
  // shows up as user_id 7 in the context.
  const std::string token = signed_token(HS256, R"({"email":"ann@example.com","sub":7,"sid":"s-1","exp":1800000060})");
  const auto answer = get({"Authorization: bearer " + token});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json seen = corvix::support::parse_json_text(answer.body);
  EXPECT_EQ(seen.at("email"), "ann@example.com");
  EXPECT_EQ(seen.at("jwt"), token);
  // The dependency fills the context from the token: sub becomes user_id, sid becomes session_id,
  // the token itself goes under jwt, and the keys it has no value for are null.
  EXPECT_EQ(seen.at("context"), (Json{{"api_key", nullptr},
                                      {"auth_mode", "vantry_session"},
                                      {"user_id", 7},
                                      {"email", "ann@example.com"},
                                      {"allowed_tools", nullptr},
                                      {"permission_enabled", nullptr},
                                      {"session_id", "s-1"},
                                      {"jwt", token}}));
}

TEST_F(SignedInRoute, RefusesCallersWithoutAGoodTokenOrAnEmail) {
  const std::string no_email = signed_token(HS256, R"({"sub":"u","exp":1800000060})");
  const std::string empty_email = signed_token(HS256, R"({"email":"","exp":1800000060})");
  const std::string expired = signed_token(HS256, R"({"email":"ann@example.com","exp":1700000000})");
  // Each header set is refused in turn: no header, a non-Bearer scheme, an empty token, an expired
  // one, one without email, one with an empty email, and a good token spoiled by a trailing
  // character.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, {"Authorization: Basic abc"}, {"Authorization: Bearer "},
        {"Authorization: Bearer " + expired}, {"Authorization: Bearer " + no_email},
        {"Authorization: Bearer " + empty_email}, {"Authorization: Bearer " + signed_token(HS256, CLAIMS) + "x"}}) {
    const auto answer = get(headers);
    EXPECT_EQ(answer.status, 401) << (headers.empty() ? "" : headers[0]);
    // Every refusal carries the Bearer challenge and a string detail, whichever check failed.
    EXPECT_EQ(answer.header("www-authenticate"), "Bearer");
    EXPECT_TRUE(corvix::support::parse_json_text(answer.body).at("detail").is_string());
  }
}

TEST_F(SignedInRoute, WithoutASecretNobodyIsAdmitted) {
  // The variable is unset only for this test; ScopedEnv restores it when the test ends.
  corvix::testing::ScopedEnv unset(JWT_SECRET_ENV, std::nullopt);
  const auto answer = get({"Authorization: Bearer " + signed_token(HS256, CLAIMS)});
  // With no secret configured, the answer is 503 rather than 401, and a token whose MAC used an
  // empty key gets 503 as well.
  EXPECT_EQ(answer.status, 503);
  // Nor with a token signed with the empty secret.
  EXPECT_EQ(get({"Authorization: Bearer " + signed_token(HS256, CLAIMS, "")}).status, 503);
}

}  // namespace
}  // namespace corvix::api::deps
