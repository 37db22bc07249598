// The stdio resolution: the back end's allowed-tools answer for the local
// login, kept in one record for 300 seconds.
#include <cstdint>

#include "corvix/auth/config.h"
#include "corvix/mcp/permissions.h"
#include "corvix/mcp/tools/helpers.h"
#include "corvix/support/async_http_client.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_value_text.h"
#include "corvix/support/log.h"
#include "corvix/support/runtime/cancelled.h"
#include "corvix/support/sha256.h"

namespace corvix::mcp::permissions {

using Clock = std::chrono::steady_clock;
using corvix::support::runtime::Cancelled;

namespace {

const corvix::support::Logger& logger() {
  static const corvix::support::Logger instance(LOGGER_NAME);
  return instance;
}

// One cached answer; expiry is the `now` read at the start of the call plus the TTL, so the time
// spent on the session lookup and the query counts against it.
struct StdioRecord {
  Clock::time_point expiry;
  AllowedTools value;
  // SHA-256 of the session the answer was fetched for: a record made for
  // another login never speaks for this one.
  std::string session_digest;
};

// Module state, touched on the loop thread only.
std::optional<StdioRecord> stdio_cache;
// Bumped by invalidate_stdio_cache; a query compares the value it read before awaiting with this
// one, so an invalidation during the await keeps that query's answer out of the cache.
std::uint64_t stdio_generation = 0;
StdioTestHooks test_hooks;

// The test hook's clock when one is set, else the steady clock.
Clock::time_point clock_now() { return test_hooks.clock ? test_hooks.clock() : Clock::now(); }

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Rules in order: a missing or non-present "success" gives only the base set; a literal boolean
// false "permission_enabled" gives nullopt; otherwise the base set plus the string names of
// "allowed_tools". Non-string scalars in the list are skipped, while arrays or objects throw. For
// example, {"success":true,"allowed_tools":["a",1]} gives the base set plus "a".
AllowedTools decide_200(const std::string& body) {
  const Json data = corvix::support::parse_json_text(body);
  if (!data.is_object()) throw std::runtime_error("allowed-tools 响应不是 JSON 对象");
  const auto success = data.find("success");
  if (success == data.end() || !corvix::support::json_is_present(*success)) return BASE_ALWAYS_ALLOWED_TOOLS;
  const auto enabled = data.find("permission_enabled");
  if (enabled != data.end() && enabled->is_boolean() && !enabled->get<bool>()) return std::nullopt;
  ToolSet set = BASE_ALWAYS_ALLOWED_TOOLS;
  const auto names = data.find("allowed_tools");
  if (names == data.end() || !corvix::support::json_is_present(*names)) return set;
  if (!names->is_array()) throw std::runtime_error("allowed-tools 响应的 allowed_tools 不是工具名列表");
  for (const Json& name : *names) {
    if (name.is_array() || name.is_object()) throw std::runtime_error("allowed-tools 响应的 allowed_tools 含有非工具名的值");
    if (name.is_string()) set.insert(name.get<std::string>());
  }
  return set;
}

// Uses a client with one connection, no idle connections and the same timeout for connect, read
// and pool. Status 404 gives nullopt, 401 gives the base set, and any other non-200 status throws,
// which the caller turns into its fallback.
Task<AllowedTools> query_back_end(std::string session_id) {
  const std::string url = without_trailing_slashes(corvix::auth::config::get_marlo_url()) + ALLOWED_TOOLS_PATH;
  const auto timeout = test_hooks.query_timeout.value_or(
      std::chrono::milliseconds(static_cast<long long>(STDIO_QUERY_TIMEOUT_SECONDS * 1000)));
  corvix::support::AsyncHttpClientOptions options;
  options.max_connections = 1;
  options.max_idle_connections = 0;
  options.timeouts = corvix::support::AsyncHttpTimeouts{.connect = timeout, .read = timeout, .pool = timeout};
  corvix::support::AsyncHttpClient client(std::move(options));
  corvix::support::AsyncHttpRequest request;
  request.url = url;
  request.headers = {{"X-Session-Id", std::move(session_id)}};
  const corvix::support::HttpResponse reply = co_await client.send(std::move(request));
  if (reply.status == 200) co_return decide_200(reply.body);
  if (reply.status == 404) co_return std::nullopt;
  if (reply.status == 401) co_return BASE_ALWAYS_ALLOWED_TOOLS;
  throw std::runtime_error("allowed-tools 返回异常状态码 " + std::to_string(reply.status));
}

// Runs the session lookup on the blocking pool, so the loop thread only awaits.
Task<std::optional<std::string>> local_session_id() {
  co_return co_await corvix::support::runtime::run_blocking(corvix::mcp::tools::helpers::get_session_id);
}

}  // namespace

// Both steps are needed: a reset alone would still let a query already in flight write its answer
// back.
void invalidate_stdio_cache() {
  stdio_cache.reset();
  ++stdio_generation;
}

void set_stdio_test_hooks(StdioTestHooks hooks) { test_hooks = std::move(hooks); }

Task<AllowedTools> stdio_allowed_tools() {
  const Clock::time_point now = clock_now();
  const std::optional<std::string> session_id = co_await local_session_id();
  // An absent or empty session gives the empty digest.
  const std::string digest = session_id && !session_id->empty() ? corvix::support::sha256_hex(*session_id) : "";
  // A record made for another login is ignored even when it has not expired.
  const bool ours = stdio_cache && stdio_cache->session_digest == digest;
  if (ours && stdio_cache->expiry > now) co_return stdio_cache->value;
  const auto ttl = std::chrono::seconds(STDIO_CACHE_TTL_SECONDS);
  // Without a session, no request is made and the base set is cached under the empty digest.
  if (digest.empty()) {
    stdio_cache = StdioRecord{.expiry = now + ttl, .value = BASE_ALWAYS_ALLOWED_TOOLS, .session_digest = ""};
    co_return BASE_ALWAYS_ALLOWED_TOOLS;
  }

  const std::uint64_t generation = stdio_generation;
  std::string failure;
  try {
    AllowedTools result = co_await query_back_end(*session_id);
    // An invalidation while we waited means a new login: our answer may be
    // the old one's.
    if (generation == stdio_generation) {
      stdio_cache = StdioRecord{.expiry = now + ttl, .value = result, .session_digest = digest};
    }
    co_return result;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  logger().warning("stdio 模式查询 MCP 工具权限失败: %s", failure);
  // After a failure, a record of the same login and generation is reused even when it has expired,
  // and its expiry is pushed out by one TTL, so failing queries are not retried on every call.
  // Otherwise the base set is returned without being cached.
  if (generation == stdio_generation && stdio_cache && stdio_cache->session_digest == digest) {
    stdio_cache->expiry = now + ttl;
    co_return stdio_cache->value;
  }
  co_return BASE_ALWAYS_ALLOWED_TOOLS;
}

}  // namespace corvix::mcp::permissions
