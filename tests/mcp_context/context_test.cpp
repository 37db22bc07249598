/*
 * Tests the per-request context accessors: outside any request they all read as none, and values
 * of the wrong type read as none too. Two coroutines interleaved on one event loop each see only
 * their own identity, scope and headers, including inside `run_blocking`. Each `set` returns a
 * token, and `reset` with that token restores the value from before that set.
 */
#include "corvix/mcp/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "corvix/support/runtime/event_loop.h"

namespace corvix::mcp::context {
namespace {

using namespace std::chrono_literals;
using corvix::support::runtime::EventLoop;
using corvix::support::runtime::run_blocking;
using corvix::support::runtime::spawn;
using corvix::support::runtime::Task;
using corvix::support::runtime::yield_now;

Json record(const std::string& api_key, const std::string& user) {
  return Json{{"api_key", api_key},        {"auth_mode", "remote"},  {"user_id", user},
              {"email", user + "@x.cn"},   {"allowed_tools", {"a"}}, {"permission_enabled", true},
              {"session_id", "s-" + user}, {"jwt", "j-" + user}};
}

// What the accessors report, in one line per request.
std::string snapshot() {
  // Absent values print as "-", so outside any request the snapshot is six dashes.
  auto part = [](const std::optional<std::string>& value) { return value.value_or("-"); };
  const auto scope = get_scope_from_mcp_request_ctx();
  const auto headers = get_mcp_request_headers();
  // The scope field falls back to "?" when a scope exists but has no "path". The header field
  // shows the first header's value, e.g. "u1" for {"x-request", "u1"}.
  return part(get_current_auth_mode()) + " " + part(get_current_api_key()) + " " + part(get_current_session_id()) +
         " " + part(get_current_jwt()) + " " + (scope ? scope->value("path", "?") : "-") + " " +
         (headers && !headers->empty() ? headers->front().second : "-");
}

TEST(McpContext, OutsideAnyRequestEverythingIsNone) {
  EXPECT_EQ(mcp_request_ctx.get(), std::nullopt);
  EXPECT_EQ(snapshot(), "- - - - - -");
  EXPECT_EQ(get_mcp_request_headers(), std::nullopt);
  EXPECT_EQ(get_scope_from_mcp_request_ctx(), nullptr);
}

TEST(McpContext, ValuesOfTheWrongKindReadAsNone) {
  // A null, an empty object, and members of the wrong type (a number auth_mode, a null api_key)
  // must each read as nullopt.
  for (const Json& value : {Json(nullptr), Json::object(), Json{{"auth_mode", 3}, {"api_key", nullptr}}}) {
    auto token = mcp_request_ctx.set(value);
    EXPECT_EQ(get_current_auth_mode(), std::nullopt) << value.dump();
    EXPECT_EQ(get_current_api_key(), std::nullopt) << value.dump();
    // The reset restores the unset state, so each case starts from none.
    mcp_request_ctx.reset(token);
  }
}

TEST(McpContext, ConcurrentRequestsSeeOnlyTheirOwnIdentityScopeAndHeaders) {
  EventLoop loop;
  std::vector<std::string> seen;
  auto request = [&](std::string user) -> Task<void> {
    auto scope = std::make_shared<Json>(Json{{"type", "http"}, {"path", "/mcp/" + user}});
    auto scope_token = set_mcp_request_scope(scope);
    auto headers_token = set_mcp_request_headers(HeaderList{{"x-request", user}});
    auto ctx_token = mcp_request_ctx.set(record("key-" + user, user));
    // The yield lets the other request set its own values before this one reads them, so a value
    // shared across requests would show up in the wrong snapshot.
    co_await yield_now();
    seen.push_back(snapshot());
    // Blocking work of the request (an upload) reads the same values.
    seen.push_back("blocking " + co_await run_blocking([] { return snapshot(); }));
    // What a middleware writes into the scope later is seen by later readers.
    (*scope)["mcp_auth_mode"] = "remote";
    // The scope is held through a shared pointer, so the write above is visible to later readers
    // even after another request has run.
    co_await yield_now();
    seen.push_back(user + " scope " + get_scope_from_mcp_request_ctx()->value("mcp_auth_mode", "?"));
    // The resets undo the sets in reverse order.
    mcp_request_ctx.reset(ctx_token);
    reset_mcp_request_headers(headers_token);
    reset_mcp_request_scope(scope_token);
    seen.push_back("after " + snapshot());
  };
  loop.run([&]() -> Task<void> {
    auto a = spawn(request("u1"));
    auto b = spawn(request("u2"));
    co_await a.join();
    co_await b.join();
  }());
  // The two requests interleave in no fixed order, so the results are sorted before they are
  // compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "after - - - - - -",
                      "after - - - - - -",
                      "blocking remote key-u1 s-u1 j-u1 /mcp/u1 u1",
                      "blocking remote key-u2 s-u2 j-u2 /mcp/u2 u2",
                      "remote key-u1 s-u1 j-u1 /mcp/u1 u1",
                      "remote key-u2 s-u2 j-u2 /mcp/u2 u2",
                      "u1 scope remote",
                      "u2 scope remote",
                  }));
}

TEST(McpContext, HeadersSetOnAPlainThreadStayOnIt) {
  auto token = set_mcp_request_headers(HeaderList{{"x-mcp-api-key", "k"}});
  ASSERT_TRUE(get_mcp_request_headers());
  EXPECT_EQ(get_mcp_request_headers()->front().second, "k");
  // Setting nullopt hides the outer headers until this inner token is reset.
  auto inner = set_mcp_request_headers(std::nullopt);
  EXPECT_EQ(get_mcp_request_headers(), std::nullopt);
  reset_mcp_request_headers(inner);
  EXPECT_EQ(get_mcp_request_headers()->front().first, "x-mcp-api-key");
  reset_mcp_request_headers(token);
  EXPECT_EQ(get_mcp_request_headers(), std::nullopt);
}

}  // namespace
}  // namespace corvix::mcp::context
