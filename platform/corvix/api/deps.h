// Dependencies of the HTTP API's routes: who is calling.
//
// require_authenticated_user() admits a request carrying
// "Authorization: Bearer <JWT>" whose token is an HS256 JSON Web Token
// signed with the server's secret (CORVIX_JWT_SECRET, read at each request,
// never from a command line): the signature, compared in constant time; the
// header's "alg", which must be "HS256" (no "none", no other algorithm, no
// "crit" extensions); "exp", which must be there and lie ahead ("nbf",
// when there, must not). The user is the token's "email" claim (non-empty
// text), the session the "sid" claim (text, optional). While the route
// runs, the MCP request context (corvix/mcp/context.h) holds the caller: auth
// mode "vantry_session", "user_id" ("sub" when text or number), "email",
// "session_id" and "jwt", so that code run for the request (the upload of
// an export) acts with the caller's own credentials.
//
// Refusals: 401 {"detail": ...} with "WWW-Authenticate: Bearer" for a
// missing, malformed, forged or expired token or one without an e-mail;
// 503 when the server has no secret. A token never appears in a log line
// or an answer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvix/support/json.h"
#include "corvix/web/framework.h"

namespace corvix::api::deps {

using corvix::support::Json;

inline constexpr const char* JWT_SECRET_ENV = "CORVIX_JWT_SECRET";
// The name under which a handler reads the caller's e-mail address.
inline constexpr const char* USER_EMAIL = "user_email";
// The auth mode of a request admitted by its session token.
inline constexpr const char* SESSION_AUTH_MODE = "vantry_session";
inline constexpr const char* LOGGER_NAME = "corvix.api.deps";

// Why a token is refused (what() names the reason, never the token).
class InvalidToken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The claims of `token` after the checks above at time `now`. Throws
// InvalidToken. REQUIRES: `secret` is not empty.
Json verify_hs256_jwt(std::string_view token, std::string_view secret, std::chrono::system_clock::time_point now);

// A token of `claims` (an object) signed with `secret`, header
// {"alg": "HS256", "typ": "JWT"}: for tools and tests that need a caller.
std::string encode_hs256_jwt(const Json& claims, std::string_view secret);

struct AuthOptions {
  // The secret; CORVIX_JWT_SECRET at each request when absent.
  std::optional<std::string> secret;
  // The time tokens are judged at; the system clock when empty.
  WallClock clock;
};

// The dependency (named USER_EMAIL): yields the caller's e-mail address.
corvix::web::Dependency require_authenticated_user(AuthOptions options = {});

}  // namespace corvix::api::deps
