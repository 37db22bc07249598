// Request handling: pass-through, admission in one of three modes, and the
// 401 and 503 refusals.
#include "corvix/api/cors.h"
#include "corvix/mcp/context.h"
#include "corvix/mcp/gatewarden.h"
#include "corvix/support/hmac_sha256.h"
#include "corvix/support/log.h"
#include "corvix/support/runtime/cancelled.h"
#include "corvix/support/sha256.h"
#include "corvix/support/url.h"

namespace corvix::mcp::gatewarden {

using corvix::http::ClientDisconnect;
using corvix::http::Message;
using corvix::http::UnexpectedMessage;
using corvix::support::runtime::Cancelled;

namespace {

// A function-local static is built on first use, so the logger exists whatever the order in which
// statics of other files are initialised.
const corvix::support::Logger& logger() {
  static const corvix::support::Logger instance(LOGGER_NAME);
  return instance;
}

// send_401 and send_503 append the reason and then the closing quote and brace to these prefixes.
// The reason goes in as raw text; the callers here pass fixed identifiers.
constexpr const char* BODY_401_PREFIX = R"({"error":"Unauthorized","message":"Invalid or missing API Key","reason":")";
constexpr const char* BODY_503_PREFIX =
    R"({"error":"Service Unavailable","message":"API Key verification service temporarily unavailable","reason":")";
constexpr const char* WWW_AUTHENTICATE = R"(Bearer realm="corvix-mcp")";

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// A missing key becomes JSON null, so the scope and the context carry every identity key even when
// the reply leaves some out.
Json member_or_null(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? Json(nullptr) : *it;
}

// The scope keys of the identity a request was admitted with; the request
// context repeats their values.
constexpr const char* SCOPE_USER_ID = "mcp_user_id";
constexpr const char* SCOPE_USER_EMAIL = "mcp_user_email";
constexpr const char* SCOPE_ALLOWED_TOOLS = "mcp_allowed_tools";
constexpr const char* SCOPE_PERMISSION_ENABLED = "mcp_permission_enabled";

// The request context record (corvix/mcp/context.h), keys in their order.
std::shared_ptr<const Json> context_record(Json api_key, const char* auth_mode, Json user_id, Json email,
                                           Json allowed_tools, Json permission_enabled) {
  // The six keys are inserted in the documented order. The reserve avoids regrowth during those
  // six insertions.
  auto record = std::make_shared<Json>(Json::object());
  Json& r = *record;
  r.get_ref<Json::object_t&>().reserve(6);
  r["api_key"] = std::move(api_key);
  r["auth_mode"] = auth_mode;
  r["user_id"] = std::move(user_id);
  r["email"] = std::move(email);
  r["allowed_tools"] = std::move(allowed_tools);
  r["permission_enabled"] = std::move(permission_enabled);
  return record;
}

// started is set by the response start message and complete by the last body chunk. admit() uses
// the pair to close a response the application left open.
struct ResponseFlags {
  bool started = false;
  bool complete = false;
};

// Shared by the tracking lambda and admit(), so the flags stay valid even if the application keeps
// a copy of its send.
struct Tracking {
  ResponseFlags flags;
  Send send;
};

// Not a coroutine of its own: it notes the message and hands back the
// server's send, so tracking costs no extra frame per message.
Task<void> tracking_send(ResponseFlags& flags, const Send& send, Message message) {
  // A body chunk with more_body set leaves complete false; only the final chunk marks the response
  // complete.
  if (message.type == "http.response.start") {
    flags.started = true;
  } else if (message.type == "http.response.body" && !message.more_body) {
    flags.complete = true;
  }
  return send(std::move(message));
}

// Headers are content-type, then the given second header, then the CORS headers computed from the
// scope. The body is sent as one final chunk.
Task<void> send_refusal(const Json& scope, Send send, int status, std::string body,
                        std::pair<std::string, std::string> second_header) {
  corvix::http::HeaderPairs headers{{"content-type", "application/json"}, std::move(second_header)};
  for (auto& pair : corvix::api::cors::cors_headers_for_scope(scope)) headers.push_back(std::move(pair));
  Message start = corvix::http::response_start(status, std::move(headers));
  co_await send(std::move(start));
  Message last = corvix::http::response_body(std::move(body), false);
  co_await send(std::move(last));
}

}  // namespace

std::string redact_url(std::string_view url) { return corvix::support::redact_url(url); }

namespace {
// Digests have one length whatever the texts', and every byte is looked at.
bool equal_digests(const std::array<unsigned char, 32>& da, const std::array<unsigned char, 32>& db) {
  // The casts only view the 32 digest bytes as characters for the comparison.
  return corvix::support::constant_time_equal(
      std::string_view(reinterpret_cast<const char*>(da.data()), da.size()),
      std::string_view(reinterpret_cast<const char*>(db.data()), db.size()));
}
}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Hashing first gives two 32-byte values whatever the input lengths, so texts of different
  // lengths are compared in the same way. Equal texts give equal digests.
  return equal_digests(corvix::support::sha256_raw(a), corvix::support::sha256_raw(b));
}

bool ApiKeyGatewarden::matches_fixed_key(const std::string& token) const {
  // Compared with the digest taken once in the constructor, so the configured key is not hashed
  // again on each request.
  return equal_digests(corvix::support::sha256_raw(token), api_key_digest_);
}

ApiKeyGatewarden::ApiKeyGatewarden(App app, GatewardenOptions options)
    : app_(std::move(app)),
      api_key_(std::move(options.api_key)),
      auth_verify_url_(std::move(options.auth_verify_url)),
      protected_path_prefixes_(std::move(options.protected_path_prefixes)),
      trust_upstream_vantry_identity_(options.trust_upstream_vantry_identity),
      trusted_peers_(std::move(options.trusted_peers)),
      clock_(std::move(options.clock)),
      verify_timeouts_(options.verify_timeouts) {
  // An empty application is refused here, before any request arrives.
  if (!app_) throw std::invalid_argument("app: an application is required");
  // The digest is taken even for an empty key. operator() still never matches it, because it
  // checks non_empty(api_key_) first.
  if (api_key_) api_key_digest_ = corvix::support::sha256_raw(*api_key_);
  // The shared fixed-mode context is built only for a non-empty key. fixed_key_context() returns
  // it for requests that bring no identity keys.
  if (non_empty(api_key_)) {
    fixed_key_context_ = context_record(Json(*api_key_), "fixed", Json(nullptr), Json(nullptr), Json(nullptr), Json(nullptr));
  }
  if (auth_verify_url_) redacted_verify_url_ = redact_url(*auth_verify_url_);
  // The start-up line names the mode operator() will use: a verification URL takes precedence over
  // a fixed key.
  if (non_empty(auth_verify_url_)) {
    logger().info("MCP Server 运行在远程校验模式，校验地址: %s", redacted_verify_url_);
  } else if (non_empty(api_key_)) {
    logger().info("MCP Server 运行在固定 API Key 模式");
  } else {
    logger().warning("MCP Server 未配置任何 API Key 鉴权！");
  }
  if (trust_upstream_vantry_identity_) {
    logger().warning("MCP Server 信任上游代理注入的身份头（x-vantry-user-email / x-vantry-user-id），仅限来自受信任对端: %s",
                     trusted_peers_.describe());
  }
}

ApiKeyGatewarden::~ApiKeyGatewarden() = default;

App ApiKeyGatewarden::as_app(std::shared_ptr<ApiKeyGatewarden> guard) {
  // The lambda holds a copy of the shared_ptr, so the guard lives as long as the returned App.
  return [guard](Scope scope, Receive receive, Send send) {
    return (*guard)(std::move(scope), std::move(receive), std::move(send));
  };
}

Task<void> ApiKeyGatewarden::send_401(const Json& scope, Send send, std::string reason) {
  std::string body = std::string(BODY_401_PREFIX) + reason + "\"}";
  std::pair<std::string, std::string> challenge{"www-authenticate", WWW_AUTHENTICATE};
  co_await send_refusal(scope, std::move(send), 401, std::move(body), std::move(challenge));
}

Task<void> ApiKeyGatewarden::send_503(const Json& scope, Send send, std::string reason) {
  std::string body = std::string(BODY_503_PREFIX) + reason + "\"}";
  // retry-after is 5 seconds.
  std::pair<std::string, std::string> retry{"retry-after", "5"};
  co_await send_refusal(scope, std::move(send), 503, std::move(body), std::move(retry));
}

// The request handler is no coroutine itself: the checks run at once and it
// hands back the task that follows (the application, an admission or a
// refusal), so a request pays for no frame of the middleware beyond what it
// needs.
Task<void> ApiKeyGatewarden::operator()(Scope scope, Receive receive, Send send) {
  // Each check either returns the next task directly or falls through. Nothing here suspends, so
  // the scope is read and written before any await.
  Json& s = *scope;
  const auto type = s.find("type");
  // Scopes with a missing, non-string or non-"http" type reach the application untouched.
  if (type == s.end() || !type->is_string() || type->get_ref<const std::string&>() != "http") {
    return app_(std::move(scope), std::move(receive), std::move(send));
  }
  const auto method = s.find("method");
  // OPTIONS requests, such as CORS preflights, reach the application without a key check.
  if (method != s.end() && method->is_string() && method->get_ref<const std::string&>() == "OPTIONS") {
    return app_(std::move(scope), std::move(receive), std::move(send));
  }
  static const std::string no_path;
  const auto path_it = s.find("path");
  // A missing or non-string path is treated as the empty string and goes through the same prefix
  // rules.
  const std::string& path = path_it != s.end() && path_it->is_string() ? path_it->get_ref<const std::string&>() : no_path;
  // rfind at position 0 is a prefix test: "/messages/abc" matches, "/api/messages/" does not. The
  // method is not checked here.
  if (path.rfind("/messages/", 0) == 0) return pass_message_post(std::move(scope), std::move(receive), std::move(send));
  if (!is_protected_path(path)) return app_(std::move(scope), std::move(receive), std::move(send));

  // The token is read before any mode is chosen, so a query that is not UTF-8 throws
  // QueryDecodeError in every mode, including internal.
  std::optional<std::string> token = extract_token(s);
  const std::optional<Json> identity = internal_identity(s);

  // Upstream identity takes precedence over any key, and an empty identity object counts as none.
  // Internal requests get no API key, no tool list, and permission_enabled false.
  if (identity && !identity->empty()) {
    Json user_id = member_or_null(*identity, "user_id");
    Json email = member_or_null(*identity, "email");
    s["mcp_auth_mode"] = "internal";
    s[SCOPE_USER_ID] = user_id;
    s[SCOPE_USER_EMAIL] = email;
    s[SCOPE_ALLOWED_TOOLS] = nullptr;
    s[SCOPE_PERMISSION_ENABLED] = false;
    auto context = context_record(Json(nullptr), "internal", std::move(user_id), std::move(email), Json(nullptr), Json(false));
    return admit(std::move(scope), std::move(receive), std::move(send), std::move(context));
  }
  // When a verification URL is set, the fixed key is never consulted: a failed remote check ends
  // in a 401 or a 503.
  if (non_empty(auth_verify_url_)) {
    // A fresh cached success answers without waiting; anything else asks.
    if (token && !token->empty()) {
      // The reply pointer is used immediately, before anything can change the cache.
      if (const Json* reply = fresh_reply(*token)) {
        auto context = write_remote_identity(s, std::move(*token), *reply);
        return admit(std::move(scope), std::move(receive), std::move(send), std::move(context));
      }
    }
    return verify_then_admit(std::move(scope), std::move(receive), std::move(send), std::move(token));
  }
  // The token is moved into the scope only after it matches. The context may be the shared
  // prebuilt record.
  if (non_empty(api_key_) && token && matches_fixed_key(*token)) {
    s["mcp_api_key"] = std::move(*token);
    s["mcp_auth_mode"] = "fixed";
    return admit(std::move(scope), std::move(receive), std::move(send), fixed_key_context(s));
  }
  return refuse(std::move(scope), std::move(send), 401);
}

// A client disconnect is logged at debug level and the task ends normally. Any other error from
// the application propagates.
Task<void> ApiKeyGatewarden::pass_message_post(Scope scope, Receive receive, Send send) {
  bool disconnected = false;
  try {
    co_await app_(std::move(scope), std::move(receive), std::move(send));
  } catch (const ClientDisconnect&) {
    disconnected = true;
  }
  if (disconnected) logger().debug("客户端在 POST /messages/ 时断开连接，已忽略");
}

// Only 503 is told apart; every other status is answered as a 401.
Task<void> ApiKeyGatewarden::refuse(Scope scope, Send send, int status) {
  if (status == 503) {
    std::string reason = "auth_service_unavailable";
    co_await send_503(*scope, std::move(send), std::move(reason));
  } else {
    std::string reason = "invalid_api_key";
    co_await send_401(*scope, std::move(send), std::move(reason));
  }
}

// The scope and the context get the same four user values from the back-end reply, with null for
// missing ones. The token is copied into the scope and moved into the context.
std::shared_ptr<const Json> ApiKeyGatewarden::write_remote_identity(Json& s, std::string token, const Json& user_info) {
  Json user_id = member_or_null(user_info, "user_id");
  Json email = member_or_null(user_info, "email");
  Json allowed_tools = member_or_null(user_info, "allowed_tools");
  Json permission_enabled = member_or_null(user_info, "permission_enabled");
  s["mcp_api_key"] = token;
  s["mcp_auth_mode"] = "remote";
  s[SCOPE_USER_ID] = user_id;
  s[SCOPE_USER_EMAIL] = email;
  s[SCOPE_ALLOWED_TOOLS] = allowed_tools;
  s[SCOPE_PERMISSION_ENABLED] = permission_enabled;
  return context_record(Json(std::move(token)), "remote", std::move(user_id), std::move(email), std::move(allowed_tools),
                        std::move(permission_enabled));
}

std::shared_ptr<const Json> ApiKeyGatewarden::fixed_key_context(const Json& s) const {
  // The fixed mode writes no user into the scope; a user someone in front
  // of us wrote there goes into the context as it always has.
  const bool brings_identity = s.contains(SCOPE_USER_ID) || s.contains(SCOPE_USER_EMAIL) ||
                               s.contains(SCOPE_ALLOWED_TOOLS) || s.contains(SCOPE_PERMISSION_ENABLED);
  // The common case returns the shared record without allocating.
  if (!brings_identity) return fixed_key_context_;
  // api_key_ is reached only after a fixed-key match, which operator() allows only when the key is
  // non-empty, so the optional holds a value here.
  return context_record(Json(*api_key_), "fixed", member_or_null(s, SCOPE_USER_ID), member_or_null(s, SCOPE_USER_EMAIL),
                        member_or_null(s, SCOPE_ALLOWED_TOOLS), member_or_null(s, SCOPE_PERMISSION_ENABLED));
}

// The catch only records the outcome, and the refusal is sent after the try, because co_await is
// not allowed inside a catch handler.
Task<void> ApiKeyGatewarden::verify_then_admit(Scope scope, Receive receive, Send send, std::optional<std::string> token) {
  std::optional<Json> user_info;
  bool unavailable = false;
  try {
    user_info = co_await verify_remote(token);
  } catch (const ApiKeyVerificationUnavailable&) {
    unavailable = true;
  }
  if (unavailable) {
    co_await refuse(std::move(scope), std::move(send), 503);
    co_return;
  }
  // A missing reply and an empty JSON object both count as a rejected key.
  if (!user_info || user_info->empty()) {
    co_await refuse(std::move(scope), std::move(send), 401);
    co_return;
  }
  auto context = write_remote_identity(*scope, std::move(*token), *user_info);
  co_await admit(std::move(scope), std::move(receive), std::move(send), std::move(context));
}

Task<void> ApiKeyGatewarden::admit(Scope scope, Receive receive, Send send, std::shared_ptr<const Json> context) {
  // The context is set before the first suspension, in the request's own
  // task, and restored on every way out below.
  const corvix::support::runtime::ContextToken ctx_token = corvix::mcp::context::mcp_request_ctx.set_shared(std::move(context));

  // One allocation holds the flags and the server's channel the tracking
  // send forwards to; it lives as long as any copy of that send.
  auto tracking = std::make_shared<Tracking>(Tracking{.flags = {}, .send = std::move(send)});
  // Every send from the application passes through tracking_send, so admit() learns whether a
  // response was started and finished.
  Send tracked = [tracking](Message message) { return tracking_send(tracking->flags, tracking->send, std::move(message)); };

  // The application's error is held until the context is reset and the response closed, then
  // rethrown last.
  std::exception_ptr failure;
  bool disconnected = false;
  try {
    // The scope is copied, not moved, so the disconnect log line can still read its path.
    co_await app_(scope, std::move(receive), std::move(tracked));
  } catch (const ClientDisconnect&) {
    disconnected = true;
  } catch (const UnexpectedMessage&) {
    // The application wrote a message that did not fit; the server has
    // refused it, and the response state speaks for itself.
  } catch (...) {
    failure = std::current_exception();
  }
  if (disconnected) logger().debug("客户端断开连接: %s", corvix::http::scope_text(*scope, "path"));

  // The context is reset before the closing send, so it does not carry into that await.
  corvix::mcp::context::mcp_request_ctx.reset(ctx_token);
  // A response that was started but not finished gets an empty final body chunk.
  if (tracking->flags.started && !tracking->flags.complete) {
    Message last = corvix::http::response_body("", false);
    std::exception_ptr cancelled;
    // Errors from this closing send are ignored, except cancellation. Cancellation is rethrown
    // only if the application itself did not fail, so the application's error takes precedence.
    try {
      co_await tracking->send(std::move(last));
    } catch (const Cancelled&) {
      cancelled = std::current_exception();
    } catch (...) {
    }
    if (cancelled && !failure) failure = cancelled;
  }
  if (failure) std::rethrow_exception(failure);
}

Task<std::optional<AccessToken>> FixedApiKeyAuthProvider::verify_token(std::string token) const {
  if (!constant_time_equals(token, api_key_)) co_return std::nullopt;
  // Every accepted token gets the same client id and scope list.
  AccessToken access{.token = std::move(token), .client_id = "default", .scopes = {"corvix:mcp"}};
  co_return access;
}

}  // namespace corvix::mcp::gatewarden
