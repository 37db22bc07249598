// corvix serve [--host <h>] [--port <n>] [--auth-verify-url <u>] [--protected-prefix <p> ...]
//              [--trust-upstream-identity]
//
// One HTTP server for the web API and the MCP endpoint: the product-data
// routes under /api/v1 (their own sign-in: Bearer JWTs checked against
// CORVIX_JWT_SECRET) and the MCP server at /mcp, guarded by API keys
// exactly as `corvix mcp serve` guards it (mcp_serving.h). Ctrl-C or
// SIGTERM stops it.
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "corvix/api/deps.h"
#include "corvix/api/routers/pricewell.h"
#include "corvix/web/framework.h"
#include "mcp_serving.h"

namespace corvix::host {
namespace {

int run_serve(const ServeSettings& settings) {
  if (const char* secret = std::getenv(corvix::api::deps::JWT_SECRET_ENV); !secret || !*secret)
    std::cerr << "corvix serve: " << corvix::api::deps::JWT_SECRET_ENV
              << " is not set: signed-in routes answer 503 until it is" << std::endl;
  warn_when_mcp_unguarded(settings, "corvix serve");
  std::unique_ptr<corvix::mcp::server::McpServer> mcp = build_mcp_server();
  corvix::web::WebApp web;
  web.include_router(corvix::api::routers::pricewell::router());

  corvix::http::Mounts mounts;
  // The refusal of what a web page sends through a browser stays with the
  // MCP endpoint, where a keyless caller may get the local login's tools
  // and identity headers may be believed. The API's routes admit by a
  // bearer token alone, which no browser sends on a page's behalf without
  // the page holding it; a page reaches only what any caller without a
  // token does, and browser clients of the API behind a proxy keep working.
  mounts.mount(MCP_PATH, guarded(mcp->http_app(), settings));
  mounts.mount(corvix::api::routers::pricewell::PREFIX, web.app());
  return serve_http(mounts.app(), settings, "corvix server", "");
}

}  // namespace

void add_serve_command(CLI::App& parent, int& exit_code) {
  auto* serve = parent.add_subcommand("serve", "serve the HTTP API (/api/v1) and the guarded MCP endpoint (/mcp)");
  auto settings = std::make_shared<ServeSettings>();
  add_serve_options(*serve, *settings);
  serve->footer(serve->get_footer() +
                "\n\nSign-in of POST /api/v1/pricewell/run: \"Authorization: Bearer <JWT>\", an HS256 token signed\n"
                "with the environment variable CORVIX_JWT_SECRET (read per request; unset, the route answers\n"
                "503) that holds \"email\" and an \"exp\" still ahead.");
  serve->callback([settings, &exit_code] {
    exit_code = run_server_command("corvix serve", [&] { return run_serve(*settings); });
  });
}

}  // namespace corvix::host
