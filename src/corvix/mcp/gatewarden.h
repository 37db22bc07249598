// The API-key middleware in front of the MCP server's HTTP transport.
//
// ApiKeyGatewarden is itself an application of the HTTP server interface
// (corvix/http/server.h) wrapping the MCP server's HTTP application. For
// every HTTP request on a protected path it admits the caller in one of
// three modes, tried in this order:
// - "internal": a trusted upstream proxy put the user's identity into the
//   x-vantry-user-email / x-vantry-user-id headers (only with
//   `trust_upstream_vantry_identity`, and only from a trusted peer);
// - "remote": the Marlo back end verifies the presented key (when an
//   `auth_verify_url` is set), with a per-key cache: a success answers alone
//   for 60 s and stands in for a back end that cannot answer for 300 s;
// - "fixed": the key equals the one configured key.
// An admitted request gets the identity scope keys ("mcp_api_key",
// "mcp_auth_mode", "mcp_user_id", "mcp_user_email", "mcp_allowed_tools",
// "mcp_permission_enabled") written into its scope and the request context
// (corvix/mcp/context.h) set while the application runs; others get a 401
// (no or bad key) or a 503 (the verifier is unreachable and no cached
// success is usable), written by the middleware itself. Non-HTTP scopes,
// OPTIONS requests, posts under "/messages/" and unprotected paths pass
// through unchecked.
//
// A key is presented as the query parameter api_key, as
// "Authorization: Bearer <key>" or as "X-MCP-Proxy-Auth: Bearer <key>",
// the first found in that order.
//
//   auto guard = std::make_shared<ApiKeyGatewarden>(mcp.http_app(),
//       GatewardenOptions{.api_key = std::getenv("CORVIX_MCP_API_KEY")});
//   mounts.mount("/mcp", ApiKeyGatewarden::as_app(guard));
//
// Keys never appear in a log line or an error text, and the cache holds
// digests of keys, not keys.
//
// Threads: one event loop. The object holds the verification cache and the
// pooled verification client; it must outlive every request it serves
// (as_app shares its ownership).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvix/http/server.h"
#include "corvix/support/async_http_client.h"
#include "corvix/support/ip_address.h"
#include "corvix/support/json.h"
#include "corvix/support/runtime/context_var.h"
#include "corvix/support/runtime/task.h"

namespace corvix::mcp::gatewarden {

using corvix::http::App;
using corvix::http::Receive;
using corvix::http::Scope;
using corvix::http::Send;
using corvix::support::Json;
using corvix::support::runtime::Task;

// The logger every line of this middleware goes to.
inline constexpr const char* LOGGER_NAME = "corvix.mcp";

// Remote verification settings.
inline constexpr int VERIFY_CACHE_TTL_SECONDS = 60;        // fresh window
inline constexpr int VERIFY_STALE_GRACE_SECONDS = 300;     // grace window
inline constexpr double VERIFY_CONNECT_TIMEOUT_SECONDS = 3.0;
inline constexpr double VERIFY_READ_TIMEOUT_SECONDS = 5.0;  // read, write, pool wait
inline constexpr int VERIFY_MAX_CONNECTIONS = 20;
inline constexpr int VERIFY_MAX_KEEPALIVE = 10;
inline constexpr double VERIFY_KEEPALIVE_EXPIRY_SECONDS = 30.0;
// A verification ends after this long in all, however its reply trickles
// in (about twice the read time-out); past it the verifier counts as
// unreachable.
inline constexpr double VERIFY_TOTAL_TIMEOUT_SECONDS = 10.0;
// Largest verification reply read, counted after decoding: a user record
// is small, and a larger reply counts as unreadable.
inline constexpr std::size_t VERIFY_MAX_REPLY_BYTES = 64 * 1024;
// Most keys the verification cache remembers; the least recently used goes.
inline constexpr std::size_t VERIFY_CACHE_MAX_ENTRIES = 10000;

// The environment variable of the trusted-peer list (see TrustedPeers).
inline constexpr const char* TRUSTED_PEERS_ENV = "CORVIX_MCP_TRUSTED_PEERS";

// Remote verification is temporarily impossible and no cached success can
// stand in; answered with a 503. what() is the failure description.
class ApiKeyVerificationUnavailable : public std::runtime_error {
 public:
  static constexpr const char* DESCRIPTION = "远程 API Key 校验服务暂时不可用。";
  using std::runtime_error::runtime_error;
};

// The query string is not valid UTF-8; the request cannot be judged.
class QueryDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peers whose identity headers are believed when the trust option is
// on. A list of entries separated by commas: "loopback" (127.0.0.0/8 and
// ::1), "unix" (a connection through a Unix-socket listener, as the scope
// tells: corvix::http::scope_from_unix_socket), an address ("10.1.2.3",
// "fd00::1") or a network ("10.0.0.0/8", "fd00::/8"). A scope that names no
// peer at all matches nothing.
class TrustedPeers {
 public:
  // "loopback,unix".
  TrustedPeers();
  // Throws std::invalid_argument naming the entry it cannot read.
  static TrustedPeers parse(std::string_view list);
  // From TRUSTED_PEERS_ENV when it is set and non-empty, else the default.
  static TrustedPeers from_environment();

  // True when the peer in the scope's "client" is on the list.
  bool trusts(const Json& scope) const;
  // The list as text, for the start-up line.
  std::string describe() const;

 private:
  struct Network {
    corvix::support::IpAddress address;
    int prefix = 0;
  };
  bool unix_ = false;
  std::vector<Network> networks_;
  std::vector<std::string> entries_;
};

// Monotonic time, replaceable by tests.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct GatewardenOptions {
  // The fixed key (single-user mode); null or empty: none.
  std::optional<std::string> api_key;
  // The back end's verification URL; non-empty selects remote mode.
  std::optional<std::string> auth_verify_url;
  // Null: every path is protected; else only paths beginning with one of
  // these (plain prefix: "/mcp" also covers "/mcpx"); empty: none.
  std::optional<std::vector<std::string>> protected_path_prefixes;
  // Believe the upstream identity headers (from trusted peers only).
  bool trust_upstream_vantry_identity = false;
  TrustedPeers trusted_peers;
  // Null: std::chrono::steady_clock.
  MonotonicClock clock;
  // The verification client's time-outs; null: the settings above. A
  // null `total` among them is VERIFY_TOTAL_TIMEOUT_SECONDS.
  std::optional<corvix::support::AsyncHttpTimeouts> verify_timeouts;
};

class ApiKeyGatewarden {
 public:
  // Logs one start-up line naming the mode (and a warning when identity
  // headers are trusted).
  explicit ApiKeyGatewarden(App app, GatewardenOptions options = {});
  virtual ~ApiKeyGatewarden();
  ApiKeyGatewarden(const ApiKeyGatewarden&) = delete;
  ApiKeyGatewarden& operator=(const ApiKeyGatewarden&) = delete;

  // Handles one request: pass through, refuse, or admit and run the app.
  // Errors of the app (other than a client disconnect or a message out of
  // place) propagate after the request context has been restored and an
  // unfinished response closed. Throws QueryDecodeError for a query that
  // is not UTF-8.
  Task<void> operator()(Scope scope, Receive receive, Send send);

  // An application calling `guard`, sharing its ownership.
  static App as_app(std::shared_ptr<ApiKeyGatewarden> guard);

  // ---- request reading (no state, no I/O)

  // True when `path` needs a key.
  bool is_protected_path(std::string_view path) const;
  // The presented key (possibly empty), or nullopt. Throws QueryDecodeError.
  std::optional<std::string> extract_token(const Json& scope) const;
  // {"email", "user_id"} from the identity headers when they are trusted
  // and name a user; else nullopt.
  std::optional<Json> internal_identity(const Json& scope) const;
  // The first header named `name` (lower case), decoded and trimmed;
  // nullopt when absent or blank.
  static std::optional<std::string> header(const Json& scope, std::string_view name);

  // ---- remote verification

  // The back end's reply for an accepted key, nullopt for a rejected or
  // absent key (or no URL). Throws ApiKeyVerificationUnavailable.
  Task<std::optional<Json>> verify_remote(std::optional<std::string> api_key);
  // The shared pooled verification client, made on first use.
  corvix::support::AsyncHttpClient& get_client();
  // Keys in the verification cache (for tests and diagnostics).
  std::size_t verify_cache_size() const { return cache_.size(); }

 protected:
  // The refusals: exactly two messages each, no content-length.
  virtual Task<void> send_401(const Json& scope, Send send, std::string reason = "invalid_api_key");
  virtual Task<void> send_503(const Json& scope, Send send, std::string reason);

 private:
  // Cache keys are SHA-256 digests: any eight of their bytes are already a
  // good hash, and lookups take a view of a digest without building a key.
  struct DigestHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view digest) const noexcept;
  };
  struct CacheEntry {
    std::chrono::steady_clock::time_point verified_at;
    Json reply;
    std::list<std::string>::iterator recency;
  };
  std::chrono::steady_clock::time_point now() const;
  bool matches_fixed_key(const std::string& token) const;
  void cache_store(const std::string& digest, std::chrono::steady_clock::time_point at, Json reply);
  void cache_remove(const std::string& digest);
  void cache_sweep(std::chrono::steady_clock::time_point now);
  // The steps after the checks of the request handler.
  Task<void> pass_message_post(Scope scope, Receive receive, Send send);
  Task<void> refuse(Scope scope, Send send, int status);
  Task<void> verify_then_admit(Scope scope, Receive receive, Send send, std::optional<std::string> token);
  // Runs the application with `context` as the request context.
  Task<void> admit(Scope scope, Receive receive, Send send, std::shared_ptr<const Json> context);
  // Writes the identity keys of a remotely verified key into the scope and
  // returns the request context with the same values.
  static std::shared_ptr<const Json> write_remote_identity(Json& scope, std::string token, const Json& user_info);
  // The request context of a request the fixed key admitted.
  std::shared_ptr<const Json> fixed_key_context(const Json& scope) const;
  // The cached reply of `api_key` while it is fresh (marked as used), else
  // null. The pointer lives until the cache changes.
  const Json* fresh_reply(const std::string& api_key);

  App app_;
  std::optional<std::string> api_key_;
  std::array<unsigned char, 32> api_key_digest_{};
  // The request context of the fixed key: the same for every request that
  // brings no identity keys of its own, so it is built once.
  std::shared_ptr<const Json> fixed_key_context_;
  std::optional<std::string> auth_verify_url_;
  std::optional<std::vector<std::string>> protected_path_prefixes_;
  bool trust_upstream_vantry_identity_ = false;
  TrustedPeers trusted_peers_;
  MonotonicClock clock_;
  std::optional<corvix::support::AsyncHttpTimeouts> verify_timeouts_;
  std::string redacted_verify_url_;

  std::unordered_map<std::string, CacheEntry, DigestHash, std::equal_to<>> cache_;  // by SHA-256 of the key
  std::list<std::string> recency_;                      // most recently used first
  std::chrono::steady_clock::time_point last_sweep_{};
  std::unique_ptr<corvix::support::AsyncHttpClient> client_;
};

// The access-token record of FixedApiKeyAuthProvider.
struct AccessToken {
  std::string token;
  std::string client_id;
  std::vector<std::string> scopes;
};

// A verifier for one shared key. Deprecated: kept for callers that still
// use it; the middleware does not.
class FixedApiKeyAuthProvider {
 public:
  explicit FixedApiKeyAuthProvider(std::string api_key) : api_key_(std::move(api_key)) {}
  // {token, "default", ["corvix:mcp"]} when `token` is the key (compared
  // in constant time), else nullopt.
  Task<std::optional<AccessToken>> verify_token(std::string token) const;

 private:
  std::string api_key_;
};

// The protected-path rule of GatewardenOptions::protected_path_prefixes:
// true when `path` needs a key under `prefixes`.
bool is_protected_by(const std::optional<std::vector<std::string>>& prefixes, std::string_view path);

// `url` without its user information, query and fragment: the form in
// which a verification URL may be logged.
std::string redact_url(std::string_view url);

// Compares two texts in time independent of where they differ (by their
// SHA-256 digests).
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace corvix::mcp::gatewarden
