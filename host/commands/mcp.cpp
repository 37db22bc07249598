// corvix mcp serve [--host <h>] [--port <n>] [--auth-verify-url <u>] [--protected-prefix <p> ...]
//                  [--trust-upstream-identity]
// corvix mcp stdio
//
// The MCP server of the project's tools: over HTTP guarded by API keys, or
// over standard input and output for the local login. The fixed key comes
// from CORVIX_MCP_API_KEY only, never from the command line (where every
// user of the machine could read it). The server and its guard are built by
// mcp_serving.h, shared with `corvix serve`.
#include <unistd.h>

#include <iostream>

#include "commands.h"
#include "corvix/support/allocator_tuning.h"
#include "corvix/support/runtime/event_loop.h"
#include "corvix/support/runtime/signals.h"
#include "mcp_serving.h"

namespace corvix::host {
namespace {

using corvix::mcp::server::McpServer;
using corvix::support::runtime::Task;

int run_serve(const ServeSettings& settings) {
  warn_when_mcp_unguarded(settings, "corvix mcp serve");
  std::unique_ptr<McpServer> server = build_mcp_server();
  corvix::http::Mounts mounts;
  mounts.mount(MCP_PATH, server->http_app());
  return serve_http(guarded(mounts.app(), settings), settings, "MCP server", MCP_PATH);
}

Task<int> serve_stdio_until_signal(McpServer& server) {
  auto serving = support::runtime::spawn(server.serve_stdio(STDIN_FILENO, STDOUT_FILENO));
  co_return co_await support::runtime::join_until_signal(std::move(serving));
}

int run_stdio() {
  // A server like the HTTP ones: it runs job after job on the blocking pool.
  support::tune_allocator_for_serving();
  support::runtime::EventLoop loop;
  std::unique_ptr<McpServer> server = build_mcp_server();
  loop.run(serve_stdio_until_signal(*server));
  return 0;
}

}  // namespace

void add_mcp_command(CLI::App& parent, int& exit_code) {
  auto* mcp = parent.add_subcommand("mcp", "the MCP server of the project's tools");
  mcp->require_subcommand(1);

  auto* serve = mcp->add_subcommand("serve", "serve MCP over HTTP at /mcp, guarded by API keys");
  auto settings = std::make_shared<ServeSettings>();
  add_serve_options(*serve, *settings);
  serve->callback([settings, &exit_code] {
    exit_code = run_server_command("corvix mcp", [&] { return run_serve(*settings); });
  });

  auto* stdio = mcp->add_subcommand("stdio", "serve MCP as newline-delimited JSON-RPC on standard input and output");
  stdio->callback([&exit_code] { exit_code = run_server_command("corvix mcp", run_stdio); });
}

}  // namespace corvix::host
