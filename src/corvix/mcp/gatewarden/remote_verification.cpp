// Remote key verification by the Marlo back end, with the per-key cache
// (fresh and grace windows) and the shared pooled client.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "corvix/config.h"
#include "corvix/mcp/gatewarden.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_value_text.h"
#include "corvix/support/log.h"
#include "corvix/support/runtime/cancelled.h"
#include "corvix/support/sha256.h"
#include "corvix/support/type_name.h"

namespace corvix::mcp::gatewarden {

using corvix::support::AsyncHttpClient;
using corvix::support::AsyncHttpRequest;
using corvix::support::HttpResponse;
using corvix::support::runtime::Cancelled;
using Clock = std::chrono::steady_clock;

namespace {

const corvix::support::Logger& verification_logger() {
  static const corvix::support::Logger instance(LOGGER_NAME);
  return instance;
}

// Truncates toward zero, e.g. 2.5 gives 2500 ms and 0.0004 gives 0 ms.
std::chrono::milliseconds seconds_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  // The next search starts after the inserted text, so a replacement that contains `what` is never
  // matched again and the loop ends.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// A key or the URL that carries it must never reach a log line or an
// error text, whatever the HTTP client put into its message.
std::string scrub(std::string text, const std::string& key, const std::string& request_url,
                  const std::string& redacted_url) {
  replace_all(text, request_url, redacted_url);
  if (key.size() >= 4) replace_all(text, key, "***");
  return text;
}

bool holds_control_line_characters(const std::string& key) {
  // The explicit length 3 keeps the NUL in the set; built from a plain C string, the set would
  // stop at the NUL and hold only CR and LF.
  return key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

// The injected clock_ is used when one is set, so tests can move time across the fresh and grace
// windows; otherwise the steady clock is used, which never jumps back with wall-clock changes.
Clock::time_point ApiKeyGatewarden::now() const { return clock_ ? clock_() : Clock::now(); }

// Builds the pooled client on first use and hands the same one to every later verification, so
// connections are kept alive between keys.
AsyncHttpClient& ApiKeyGatewarden::get_client() {
  if (!client_) {
    corvix::support::AsyncHttpClientOptions options;
    options.max_connections = VERIFY_MAX_CONNECTIONS;
    options.max_idle_connections = VERIFY_MAX_KEEPALIVE;
    options.idle_expiry = seconds_ms(VERIFY_KEEPALIVE_EXPIRY_SECONDS);
    options.timeouts = verify_timeouts_.value_or(corvix::support::AsyncHttpTimeouts{
        .connect = seconds_ms(VERIFY_CONNECT_TIMEOUT_SECONDS),
        .read = seconds_ms(VERIFY_READ_TIMEOUT_SECONDS),
        .pool = seconds_ms(VERIFY_READ_TIMEOUT_SECONDS)});
    // A total limit is added only when the chosen timeouts (including any from verify_timeouts_)
    // leave it unset.
    if (!options.timeouts.total) options.timeouts.total = seconds_ms(VERIFY_TOTAL_TIMEOUT_SECONDS);
    // The reply is read on the loop: only a small one is worth reading.
    options.max_body_bytes = VERIFY_MAX_REPLY_BYTES;
    client_ = std::make_unique<AsyncHttpClient>(std::move(options));
  }
  return *client_;
}

// An existing entry is removed first, so its old position in recency_ does not linger; the new one
// goes to the front as most recently used.
void ApiKeyGatewarden::cache_store(const std::string& digest, Clock::time_point at, Json reply) {
  const auto it = cache_.find(digest);
  if (it != cache_.end()) {
    recency_.erase(it->second.recency);
    cache_.erase(it);
  }
  recency_.push_front(digest);
  cache_.emplace(digest, CacheEntry{.verified_at = at, .reply = std::move(reply), .recency = recency_.begin()});
  // Eviction takes from the back, the least recently used: with a limit of N, storing the N+1th
  // key drops the key touched longest ago.
  while (cache_.size() > VERIFY_CACHE_MAX_ENTRIES) {
    cache_.erase(recency_.back());
    recency_.pop_back();
  }
}

void ApiKeyGatewarden::cache_remove(const std::string& digest) {
  const auto it = cache_.find(digest);
  if (it == cache_.end()) return;
  recency_.erase(it->second.recency);
  cache_.erase(it);
}

void ApiKeyGatewarden::cache_sweep(Clock::time_point at) {
  // An entry past the grace window can neither answer nor stand in for the
  // back end any more: dropping it changes no outcome. Once a minute at most.
  if (at - last_sweep_ < std::chrono::seconds(VERIFY_CACHE_TTL_SECONDS)) return;
  last_sweep_ = at;
  // Entries at or past the grace age are dropped; younger stale entries stay, since a failed
  // request may still fall back on them.
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (at - it->second.verified_at >= std::chrono::seconds(VERIFY_STALE_GRACE_SECONDS)) {
      recency_.erase(it->second.recency);
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ApiKeyGatewarden::DigestHash::operator()(std::string_view digest) const noexcept {
  std::size_t hash = 0;
  // Uses the first sizeof(size_t) bytes of the SHA-256 digest as the hash, since its bytes are
  // already evenly spread; a shorter input leaves the rest zero.
  std::memcpy(&hash, digest.data(), std::min(sizeof hash, digest.size()));
  return hash;
}

namespace {
std::string cache_key(const std::string& api_key) {
  const auto raw = corvix::support::sha256_raw(api_key);
  // The raw digest may contain NUL bytes, so the string is built with an explicit length.
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}
}  // namespace

// Cache-only lookup: no request, no sweep, and a missing URL is not checked. The returned pointer
// stays valid only while that entry stays in the cache.
const Json* ApiKeyGatewarden::fresh_reply(const std::string& api_key) {
  if (api_key.empty() || holds_control_line_characters(api_key)) return nullptr;
  const auto digest = corvix::support::sha256_raw(api_key);
  const auto it = cache_.find(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (it == cache_.end() || now() - it->second.verified_at >= std::chrono::seconds(VERIFY_CACHE_TTL_SECONDS)) {
    return nullptr;
  }
  // A hit counts as a use: the key moves to the front of recency_ so eviction spares it.
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return &it->second.reply;
}

Task<std::optional<Json>> ApiKeyGatewarden::verify_remote(std::optional<std::string> api_key) {
  if (!api_key || api_key->empty() || !auth_verify_url_ || auth_verify_url_->empty()) co_return std::nullopt;
  // A line break cannot be part of a key the back end issued, and could not
  // travel in the header anyway: refuse it as unknown.
  if (holds_control_line_characters(*api_key)) co_return std::nullopt;

  // This one instant drives the sweep, the fresh check, the grace check and the verified_at of a
  // new entry.
  const Clock::time_point started = now();
  const std::string digest = cache_key(*api_key);
  cache_sweep(started);
  std::optional<CacheEntry> cached;
  if (const auto it = cache_.find(digest); it != cache_.end()) {
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    if (started - it->second.verified_at < std::chrono::seconds(VERIFY_CACHE_TTL_SECONDS)) co_return it->second.reply;
    // Copied rather than referenced, because the entry may be replaced or evicted while the
    // request below is awaited.
    cached = it->second;
  }

  const std::string key = *api_key;
  std::string request_url;
  std::string failure_desc;
  try {
    AsyncHttpClient& client = get_client();
    AsyncHttpRequest request;
    request.method = "GET";
    request.url = *auth_verify_url_;
    // The key travels both as the api_key query parameter and in a header.
    request.query = {{"api_key", key}};
    request.headers = {{"X-MCP-API-Key", key}, {"X-Corvix-Version", corvix::config::VERSION}};
    const HttpResponse reply = co_await client.send(std::move(request));
    // Only a 200 whose object has a "valid" member that json_is_present accepts is cached, dated
    // at `started`; any other 200 counts as an unknown key and drops the cached entry.
    if (reply.status == 200) {
      const Json data = corvix::support::parse_json_text(reply.body);
      if (!data.is_object()) throw std::runtime_error("the verification reply is not a JSON object");
      const auto valid = data.find("valid");
      if (valid != data.end() && corvix::support::json_is_present(*valid)) {
        cache_store(digest, started, data);
        co_return data;
      }
      cache_remove(digest);
      co_return std::nullopt;
    }
    // 401 and 403 are a definite refusal: dropping the entry stops the grace path from reviving
    // the key later.
    if (reply.status == 401 || reply.status == 403) {
      cache_remove(digest);
      co_return std::nullopt;
    }
    // Any other status, like a parse error or a non-object reply, counts as a temporary failure
    // and falls through to the grace check.
    failure_desc = "HTTP " + std::to_string(reply.status);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    failure_desc = corvix::support::current_exception_type_name() + ": " + error.what();
  } catch (...) {
    failure_desc = "unknown error: (no description)";
  }
  // The URL with the key in its query, as the client may have quoted it.
  request_url = *auth_verify_url_ + (auth_verify_url_->find('?') == std::string::npos ? "?" : "&");
  failure_desc = scrub(failure_desc, key, request_url, redacted_verify_url_);
  failure_desc = scrub(failure_desc, key, *auth_verify_url_, redacted_verify_url_);

  // A stale entry younger than the grace window answers in place of the back end; otherwise
  // ApiKeyVerificationUnavailable tells "could not check" apart from the nullopt of an unknown
  // key.
  if (cached && started - cached->verified_at < std::chrono::seconds(VERIFY_STALE_GRACE_SECONDS)) {
    verification_logger().warning("远程校验 API Key 临时失败(%s)，命中过期缓存宽限放行", failure_desc);
    co_return cached->reply;
  }
  verification_logger().warning("远程校验 API Key 失败且无可用缓存宽限: %s", failure_desc);
  throw ApiKeyVerificationUnavailable(failure_desc);
}

}  // namespace corvix::mcp::gatewarden
