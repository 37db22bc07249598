// The two hooks: filter listings, refuse calls.
#include "corvix/mcp/permissions.h"

namespace corvix::mcp::permissions {

Task<Json> ToolPermissionMiddleware::on_list_tools(MiddlewareContext& context, CallNext call_next) {
  // The rest of the chain runs first, and the filter applies to whatever list it returns.
  Json tools = co_await call_next(context);
  const AllowedTools allowed = co_await resolve_allowed_tools();
  // A nullopt policy means every tool is allowed, so the list passes unchanged.
  if (!allowed) co_return tools;
  Json kept = Json::array();
  for (auto& tool : tools) {
    const auto name = tool.find("name");
    // A tool without a string "name" is dropped whenever a filter applies, and kept tools are
    // moved out because the original list is discarded.
    if (name != tool.end() && name->is_string() && allowed->count(name->get<std::string>())) kept.push_back(std::move(tool));
  }
  co_return kept;
}

Task<Json> ToolPermissionMiddleware::on_call_tool(MiddlewareContext& context, CallNext call_next) {
  const AllowedTools allowed = co_await resolve_allowed_tools();
  const std::string name = context.tool_name();
  // The name must match an allowed entry exactly; with a nullopt policy any name passes.
  if (allowed && !allowed->count(name)) {
    throw corvix::mcp::server::ToolError("无权限调用工具 " + name +
                                         "：当前账号的角色未开通该工具，请联系管理员配置 MCP 工具权限");
  }
  co_return co_await call_next(context);
}

}  // namespace corvix::mcp::permissions
