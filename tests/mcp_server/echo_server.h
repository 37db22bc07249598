// The MCP server the framework's tests talk to: a tool that echoes its text
// and one that fails.
#pragma once

#include <memory>
#include <stdexcept>

#include "corvix/mcp/server.h"
#include "corvix/support/json_reader.h"

namespace corvix::mcp::server::testing {

inline std::unique_ptr<McpServer> echo_server(McpServerOptions options = {.name = "t", .version = "9"}) {
  auto server = std::make_unique<McpServer>(std::move(options));
  Json schema = corvix::support::parse_json_text(
      R"({"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]})");
  server->add_tool(Tool{.name = "echo", .description = "echo", .input_schema = schema,
                        .handler = [](Json args) -> Task<Json> { co_return args["text"]; }});
  server->add_tool(Tool{.name = "fail", .description = "fails", .handler = [](Json) -> Task<Json> {
                          throw std::runtime_error("disk on fire");
                          co_return Json();
                        }});
  return server;
}

}  // namespace corvix::mcp::server::testing
