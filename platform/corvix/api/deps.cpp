/*
 * Admits HTTP API callers by HS256 JSON Web Token. require_authenticated_user returns a dependency
 * whose resolver runs authenticate on each request. authenticate picks the secret (the options
 * first, then the environment), extracts the bearer token, calls verify_hs256_jwt and checks the
 * email claim. It then installs the caller in the MCP request context and registers a cleanup that
 * resets that context when the request ends. verify_hs256_jwt checks structure, header and
 * signature before it decodes the payload and its time claims. Every InvalidToken becomes the same
 * 401, so the precise reason reaches only the debug log.
 */
#include "corvix/api/deps.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "corvix/mcp/context.h"
#include "corvix/support/base64.h"
#include "corvix/support/hmac_sha256.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/log.h"
#include "corvix/support/text.h"

namespace corvix::api::deps {
namespace {

using corvix::support::runtime::Task;
using corvix::web::HttpError;
using corvix::web::Request;

// A function-local static, so the logger is built on first use rather than during static
// initialisation.
const corvix::support::Logger& deps_log() {
  static const corvix::support::Logger logger(LOGGER_NAME);
  return logger;
}

constexpr const char* MISSING_TOKEN = "请先登录：请求缺少 Bearer 登录令牌";
constexpr const char* BAD_TOKEN = "登录令牌无效或已过期，请重新登录";
constexpr const char* NO_EMAIL = "登录令牌缺少用户邮箱，请重新登录";
constexpr const char* NO_SECRET = "服务端未配置登录令牌校验密钥（CORVIX_JWT_SECRET），暂时无法校验登录";

// Every 401 carries the "WWW-Authenticate: Bearer" challenge, and its detail is one of the fixed
// texts above, never token content.
HttpError unauthorized(const char* detail) {
  return HttpError(401, Json(detail), {{"www-authenticate", "Bearer"}});
}

// Decodes one base64url segment and parses it. Each failure becomes an InvalidToken that names the
// segment, e.g. "the token's header is not JSON".
Json decoded_object(std::string_view part, const char* what) {
  const std::optional<std::string> bytes = corvix::support::base64url_decode(part);
  if (!bytes) throw InvalidToken(std::string("the token's ") + what + " is not base64url");
  Json value;
  try {
    value = corvix::support::parse_json_text(*bytes, 64);
  } catch (const corvix::support::JsonReadError&) {
    throw InvalidToken(std::string("the token's ") + what + " is not JSON");
  }
  if (!value.is_object()) throw InvalidToken(std::string("the token's ") + what + " is not an object");
  return value;
}

// Seconds since the epoch of a NumericDate claim.
std::optional<double> numeric_date(const Json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  const std::optional<double> value = corvix::support::json_number_as_double(*it);
  if (!value || !std::isfinite(*value)) throw InvalidToken(std::string("the token's ") + name + " is not a number");
  return value;
}

// Returns the raw HMAC bytes as a string, so they compare directly with the decoded signature
// segment.
std::string signature_of(std::string_view signed_part, std::string_view secret) {
  const auto mac = corvix::support::hmac_sha256(secret, signed_part);
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

// The token of "Authorization: Bearer <token>" (scheme in any case).
std::optional<std::string> bearer_token(const Request& request) {
  const std::optional<std::string> header = request.header("authorization");
  if (!header) return std::nullopt;
  const std::string_view text = *header;
  // Splits at the first space only. E.g. "bEaReR  abc" gives the scheme "bearer" and, after trim,
  // the token "abc". A header with no space, or with an empty token, counts as no token and leads
  // to the missing-token 401.
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos || corvix::support::ascii_lower(text.substr(0, space)) != "bearer")
    return std::nullopt;
  std::string token = corvix::support::trim(text.substr(space + 1));
  if (token.empty()) return std::nullopt;
  return token;
}

Task<Json> authenticate(const AuthOptions& options, Request& request) {
  // A configured secret wins over the environment. A configured empty secret does not fall back to
  // the environment; it ends in the 503.
  std::string secret;
  if (options.secret) {
    secret = *options.secret;
  } else if (const char* from_env = std::getenv(JWT_SECRET_ENV)) {
    secret = from_env;
  }
  if (secret.empty()) {
    // The atomic flag logs the missing-secret error once per process, however many requests are
    // refused.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) deps_log().error("%s is not set: every signed-in request is refused", JWT_SECRET_ENV);
    throw HttpError(503, Json(NO_SECRET));
  }
  const std::optional<std::string> token = bearer_token(request);
  if (!token) throw unauthorized(MISSING_TOKEN);
  Json claims;
  try {
    // A clock in the options replaces the system clock. The time is read once, so exp and nbf are
    // judged at the same instant.
    const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
    claims = verify_hs256_jwt(*token, secret, now);
  } catch (const InvalidToken& refused) {
    deps_log().debug("token refused: %s", refused.what());
    throw unauthorized(BAD_TOKEN);
  }
  const auto email = claims.find("email");
  if (email == claims.end() || !email->is_string() || email->get_ref<const std::string&>().empty())
    throw unauthorized(NO_EMAIL);

  Json context = Json::object();
  context["api_key"] = nullptr;
  context["auth_mode"] = SESSION_AUTH_MODE;
  const auto subject = claims.find("sub");
  // "sub" is copied only when it is text or a number; any other shape becomes null instead of
  // refusing the token.
  context["user_id"] = subject != claims.end() && (subject->is_string() || corvix::support::json_is_number(*subject)) ? *subject : Json();
  context["email"] = *email;
  context["allowed_tools"] = nullptr;
  context["permission_enabled"] = nullptr;
  const auto session = claims.find("sid");
  if (session != claims.end() && session->is_string()) context["session_id"] = *session;
  context["jwt"] = *token;
  // The context stays set after this coroutine returns. The returned token is captured in the
  // request's cleanup, so the previous context comes back only when the request's cleanups run.
  const corvix::support::runtime::ContextToken set = corvix::mcp::context::mcp_request_ctx.set(std::move(context));
  request.add_cleanup([set] { corvix::mcp::context::mcp_request_ctx.reset(set); });
  co_return *email;
}

}  // namespace

// Order of checks: exactly two dots, then the header's alg and crit, then the signature over the
// text before the second dot. The payload is decoded only after the signature matches, so unsigned
// content is never read as claims.
Json verify_hs256_jwt(std::string_view token, std::string_view secret, std::chrono::system_clock::time_point now) {
  const std::size_t first = token.find('.');
  // second stays npos when there is no first dot, so one test covers zero or one dot. The third
  // find refuses a fourth part.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    throw InvalidToken("the token does not have three parts");
  const Json header = decoded_object(token.substr(0, first), "header");
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256")
    throw InvalidToken("the token is not signed with HS256");
  if (header.contains("crit")) throw InvalidToken("the token names critical extensions");

  const std::optional<std::string> signature = corvix::support::base64url_decode(token.substr(second + 1));
  if (!signature) throw InvalidToken("the token's signature is not base64url");
  // The signature covers the segments exactly as received, not re-encoded JSON.
  if (!corvix::support::constant_time_equal(*signature, signature_of(token.substr(0, second), secret)))
    throw InvalidToken("the token's signature does not match");

  Json claims = decoded_object(token.substr(first + 1, second - first - 1), "payload");
  // Time is fractional seconds. E.g. with exp 1000 and now 1000.0 the token has expired (>=),
  // while nbf 1000 at now 1000.0 is accepted, since only nbf > now refuses.
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const std::optional<double> exp = numeric_date(claims, "exp");
  if (!exp) throw InvalidToken("the token has no expiry");
  if (seconds >= *exp) throw InvalidToken("the token has expired");
  if (const std::optional<double> nbf = numeric_date(claims, "nbf"); nbf && *nbf > seconds)
    throw InvalidToken("the token is not valid yet");
  return claims;
}

// The header text is fixed and compact and the payload is dumped compactly. The signature is the
// base64url of the raw HMAC, so verify_hs256_jwt with the same secret accepts the result when the
// claims carry an exp that lies ahead.
std::string encode_hs256_jwt(const Json& claims, std::string_view secret) {
  const std::string header = corvix::support::base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  const std::string payload = corvix::support::base64url_encode(corvix::support::dump_compact(claims));
  const std::string signed_part = header + "." + payload;
  return signed_part + "." + corvix::support::base64url_encode(signature_of(signed_part, secret));
}

corvix::web::Dependency require_authenticated_user(AuthOptions options) {
  // The options are moved into one shared const object, so every copy of the resolver lambda reads
  // the same values.
  auto shared = std::make_shared<const AuthOptions>(std::move(options));
  return corvix::web::Dependency{
      .name = USER_EMAIL,
      .resolve = [shared](Request& request) -> Task<Json> { return authenticate(*shared, request); }};
}

}  // namespace corvix::api::deps
