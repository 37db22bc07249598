// The allowed-tool set of HTTP requests, from the request context and the
// connection scope, and the hooks that apply it.
#include <gtest/gtest.h>

#include "corvix/mcp/context.h"
#include "corvix/mcp/permissions.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/runtime/event_loop.h"

namespace corvix::mcp::permissions {
namespace {

using corvix::support::runtime::EventLoop;

// The base tools plus the given names: the expected set for a restricted policy.
ToolSet base_plus(std::initializer_list<const char*> names) {
  ToolSet set = BASE_ALWAYS_ALLOWED_TOOLS;
  for (const char* name : names) set.insert(name);
  return set;
}

Json record(const std::string& json) { return corvix::support::parse_json_text(json); }

// Resolves with `ctx` as the request context and `scope` as the scope.
AllowedTools resolve_with(EventLoop& loop, std::optional<Json> ctx, std::optional<Json> scope) {
  // The request context is set only when one is given. The scope is always set, as a null pointer
  // when absent, and both are reset in reverse order after resolution.
  auto run = [ctx, scope]() -> Task<AllowedTools> {
    std::optional<corvix::support::runtime::ContextToken> ctx_token;
    if (ctx) ctx_token = corvix::mcp::context::mcp_request_ctx.set(*ctx);
    const auto scope_token =
        corvix::mcp::context::set_mcp_request_scope(scope ? std::make_shared<Json>(*scope) : nullptr);
    AllowedTools allowed = co_await resolve_allowed_tools();
    corvix::mcp::context::reset_mcp_request_scope(scope_token);
    if (ctx_token) corvix::mcp::context::mcp_request_ctx.reset(*ctx_token);
    co_return allowed;
  };
  return loop.run(run());
}

TEST(BaseTools, AreTheEighteenNamedOnes) {
  // 15 + 2 + 1 = 18, so the three named groups do not overlap in the combined set.
  EXPECT_EQ(BASE_AUTH_TOOLS.size(), 15u);
  EXPECT_EQ(BASE_DASHBOARD_SPEC_TOOLS.size(), 2u);
  EXPECT_EQ(BASE_AMAZON_REVIEW_SPEC_TOOLS.size(), 1u);
  EXPECT_EQ(BASE_ALWAYS_ALLOWED_TOOLS.size(), 18u);
  EXPECT_TRUE(BASE_ALWAYS_ALLOWED_TOOLS.count("marlo_amazon_reviews"));
}

TEST(HttpResolution, FollowsTheRequestPolicy) {
  EventLoop loop;
  struct Case {
    const char* name;
    std::string ctx;
    std::optional<std::string> scope;
    AllowedTools expected;
  };
  // std::nullopt as the expected value means every tool is allowed. A remote list without a switch
  // restricts to base plus the list. An explicit false switch lifts the list. The scope supplies
  // only what the context leaves null, so the context list "y" beats the scope's "x". A numeric
  // name is skipped rather than refused.
  const std::vector<Case> cases = {
      {"fixed key: every tool", R"({"api_key": "K", "auth_mode": "fixed", "user_id": null, "email": null,
        "allowed_tools": null, "permission_enabled": null})", std::nullopt, std::nullopt},
      {"remote list without switch", R"({"api_key": "K", "auth_mode": "remote", "allowed_tools": ["a"]})",
       std::nullopt, base_plus({"a"})},
      {"switch off allows everything", R"({"api_key": "K", "auth_mode": "remote", "allowed_tools": ["a"],
        "permission_enabled": false})", std::nullopt, std::nullopt},
      {"empty list with switch on", R"({"api_key": "K", "auth_mode": "remote", "allowed_tools": [],
        "permission_enabled": true})", std::nullopt, base_plus({})},
      {"trusted viewer without policy", R"({"auth_mode": "vantry_viewer"})", std::nullopt, base_plus({})},
      {"internal as the middleware stores it", R"({"api_key": null, "auth_mode": "internal",
        "allowed_tools": null, "permission_enabled": false})", std::nullopt, std::nullopt},
      {"scope fills a missing list", R"({"api_key": "K", "auth_mode": "remote", "allowed_tools": null})",
       R"({"mcp_allowed_tools": ["x"]})", base_plus({"x"})},
      {"context list beats scope list", R"({"api_key": "K", "auth_mode": "remote", "allowed_tools": ["y"]})",
       R"({"mcp_allowed_tools": ["x"]})", base_plus({"y"})},
      {"scope fills the switch alone", R"({"api_key": "K", "auth_mode": "remote", "allowed_tools": ["y"]})",
       R"({"mcp_permission_enabled": false})", std::nullopt},
      {"non-text names allow nothing more", R"({"api_key": "K", "auth_mode": "remote", "allowed_tools": [1, "z"]})",
       std::nullopt, base_plus({"z"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_with(loop, record(c.ctx), c.scope ? std::optional<Json>(record(*c.scope)) : std::nullopt),
              c.expected)
        << c.name;
  }
}

TEST(HttpResolution, RefusesPolicyValuesOfTheWrongKind) {
  EventLoop loop;
  // A string list, a numeric switch and a nested list each throw PolicyTypeError instead of being
  // skipped or coerced.
  for (const char* ctx : {R"({"api_key": "K", "allowed_tools": "a"})", R"({"api_key": "K", "permission_enabled": 0})",
                          R"({"api_key": "K", "allowed_tools": [["a"]]})"}) {
    EXPECT_THROW(resolve_with(loop, record(ctx), std::nullopt), PolicyTypeError) << ctx;
  }
  // A wrongly typed scope value is refused in the same way.
  EXPECT_THROW(resolve_with(loop, record(R"({"api_key": "K", "allowed_tools": ["a"]})"),
                            record(R"({"mcp_permission_enabled": "yes"})")),
               PolicyTypeError);
}

// Runs one hook with `ctx` as the request context.
Task<Json> run_hook(ToolPermissionMiddleware& middleware, Json ctx, std::string method, std::string tool,
                    corvix::mcp::server::CallNext chain) {
  // The context is set for the whole hook. A failure is caught so that the reset at the end runs
  // before it is rethrown.
  const auto token = corvix::mcp::context::mcp_request_ctx.set(std::move(ctx));
  MiddlewareContext context;
  context.method = method;
  // The tool name lives in the message's "name" member, which on_call_tool checks against the
  // allowed set.
  context.message["name"] = tool;
  std::exception_ptr failure;
  Json result;
  try {
    // Not a conditional expression: GCC 12 mis-compiles co_await in one.
    if (method == "tools/list") {
      result = co_await middleware.on_list_tools(context, chain);
    } else {
      result = co_await middleware.on_call_tool(context, chain);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  corvix::mcp::context::mcp_request_ctx.reset(token);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// The hooks around a chain that counts its runs.
TEST(Hooks, FilterListingsAfterAndRefuseCallsBefore) {
  EventLoop loop;
  auto chain_runs = std::make_shared<int>(0);
  ToolPermissionMiddleware middleware;
  // chain_runs is shared by both chains and shows whether a hook reached the next handler.
  corvix::mcp::server::CallNext list_chain = [chain_runs](MiddlewareContext&) -> Task<Json> {
    ++*chain_runs;
    co_return corvix::support::parse_json_text(R"([{"name": "b"}, {"name": "auth_me"}, {"name": "a"}, {"name": "c"}])");
  };
  corvix::mcp::server::CallNext call_chain = [chain_runs](MiddlewareContext&) -> Task<Json> {
    ++*chain_runs;
    co_return Json{{"ok", true}};
  };
  const Json policy = record(R"({"api_key": "K", "allowed_tools": ["a", "b"]})");
  // The listing keeps b, auth_me and a in their original order and drops c, so auth_me passes as a
  // base tool without being in the list.
  EXPECT_EQ(loop.run(run_hook(middleware, policy, "tools/list", "", list_chain)),
            record(R"([{"name": "b"}, {"name": "auth_me"}, {"name": "a"}])"));
  std::string refusal;
  try {
    loop.run(run_hook(middleware, policy, "tools/call", "c", call_chain));
  } catch (const corvix::mcp::server::ToolError& e) {
    refusal = e.what();
  }
  EXPECT_EQ(refusal, "无权限调用工具 c：当前账号的角色未开通该工具，请联系管理员配置 MCP 工具权限");
  // One run, from the listing: the refused call to c never reached the chain.
  EXPECT_EQ(*chain_runs, 1);
  EXPECT_EQ(loop.run(run_hook(middleware, policy, "tools/call", "a", call_chain)), (Json{{"ok", true}}));
  EXPECT_EQ(*chain_runs, 2);

  // A listing whose resolution fails has already run the chain; a call has not.
  const Json bad = record(R"({"api_key": "K", "allowed_tools": "a"})");
  EXPECT_THROW(loop.run(run_hook(middleware, bad, "tools/list", "", list_chain)), PolicyTypeError);
  // The list chain ran again before the bad policy was rejected, so the count rises to 3.
  EXPECT_EQ(*chain_runs, 3);
  EXPECT_THROW(loop.run(run_hook(middleware, bad, "tools/call", "a", call_chain)), PolicyTypeError);
  // The call hook resolves the policy before running the chain, so the count stays at 3.
  EXPECT_EQ(*chain_runs, 3);
}

}  // namespace
}  // namespace corvix::mcp::permissions
