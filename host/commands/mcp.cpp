// corvix mcp serve [--host <h>] [--port <n>] [--auth-verify-url <u>] [--protected-prefix <p> ...]
//                  [--trust-upstream-identity]
// corvix mcp stdio
//
// The MCP server of the project's own read-only tools: over HTTP guarded by
// API keys, or over standard input and output for the local login. The
// fixed key comes from CORVIX_MCP_API_KEY only, never from the command
// line (where every user of the machine could read it).
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/migration.h"
#include "corvix/app/services/pactwise.h"
#include "corvix/app/services/tolvane.h"
#include "corvix/config.h"
#include "corvix/http/server.h"
#include "corvix/mcp/gatewarden.h"
#include "corvix/mcp/permissions.h"
#include "corvix/mcp/server.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/runtime/event_loop.h"
#include "corvix/support/runtime/signals.h"
#include "render.h"

namespace corvix::host {
namespace {

namespace fs = std::filesystem;
using corvix::mcp::server::McpServer;
using corvix::mcp::server::Tool;
using corvix::mcp::server::ToolError;
using corvix::support::runtime::Task;

constexpr const char* API_KEY_ENV = "CORVIX_MCP_API_KEY";
constexpr const char* MCP_PATH = "/mcp";

// Runs a blocking service call on the pool; its coded errors become tool
// errors carrying the error record.
template <class F>
Task<Json> service_call(F call) {
  auto guarded = [call = std::move(call)]() -> Json {
    try {
      return call();
    } catch (const app::domain::AppError& error) {
      throw ToolError(support::dump_compact(error.to_dict()));
    }
  };
  co_return co_await support::runtime::run_blocking(std::move(guarded));
}

std::string text_argument(const Json& arguments, const char* name, std::string fallback = "") {
  const auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw ToolError(std::string("参数 ") + name + " 必须是文本");
  return it->get<std::string>();
}

Json string_property(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

void register_project_tools(McpServer& server) {
  server.add_tool(Tool{
      .name = "app_git_check",
      .description = "Reports whether a usable Git (2.30 or newer) is installed on this machine; installs nothing.",
      .input_schema = Json{{"type", "object"}, {"properties", Json::object()}},
      .handler = [](Json) -> Task<Json> {
        auto check = [] { return app::services::tolvane::TolvaneService().check(); };
        co_return co_await service_call(std::move(check));
      }});

  Json validate_properties = Json::object();
  validate_properties["file"] = string_property("the data-contract document (default: <project_root>/docs/marlo-app/pactwise.json)");
  validate_properties["mode"] = string_property("draft, contract or delivery (default: delivery)");
  validate_properties["project_root"] = string_property("the project whose artifacts delivery mode checks (default: .)");
  server.add_tool(Tool{
      .name = "app_contract_validate",
      .description = "Validates a data-contract document and lists its located problems; reads only.",
      .input_schema = Json{{"type", "object"}, {"properties", validate_properties}},
      .handler = [](Json arguments) -> Task<Json> {
        const std::string root = text_argument(arguments, "project_root", ".");
        const std::string file = text_argument(arguments, "file", (fs::path(root) / "docs/marlo-app/pactwise.json").string());
        const std::string mode = text_argument(arguments, "mode", "delivery");
        auto validate = [root, file, mode]() -> Json {
          Json document;
          try {
            document = support::read_json_file(file);
          } catch (const std::exception& e) {
            throw ToolError("无法读取数据合同文件 " + file + "：" + e.what());
          }
          const std::vector<std::string> problems =
              app::services::pactwise::validate_document(document, {.mode = mode, .project_root = fs::path(root)});
          return Json{{"file", file}, {"valid", problems.empty()}, {"problems", problems}};
        };
        co_return co_await service_call(std::move(validate));
      }});

  Json status_properties = Json::object();
  status_properties["target"] = string_property("the template project holding the migration task");
  status_properties["migration_id"] = string_property("the task (default: the current one)");
  Json required = Json::array();
  required.push_back("target");
  server.add_tool(Tool{
      .name = "app_migrate_status",
      .description = "Reports a migration task's phase, coverage, pending and blocked items and gate problems; reads only.",
      .input_schema = Json{{"type", "object"}, {"properties", status_properties}, {"required", required}},
      .handler = [](Json arguments) -> Task<Json> {
        const std::string target = text_argument(arguments, "target");
        const std::string id = text_argument(arguments, "migration_id");
        auto status = [target, id]() -> Json {
          app::services::migration::MigrationService service;
          app::services::migration::TaskOptions options;
          if (!id.empty()) options.migration_id = id;
          return service.status(target, options);
        };
        co_return co_await service_call(std::move(status));
      }});
}

std::unique_ptr<McpServer> build_server() {
  auto server = std::make_unique<McpServer>(corvix::mcp::server::McpServerOptions{
      .name = "corvix", .version = corvix::config::VERSION,
      .instructions = std::string("corvix: read-only checks of the dashboard-app workspace")});
  register_project_tools(*server);
  server->add_middleware(std::make_shared<corvix::mcp::permissions::ToolPermissionMiddleware>());
  return server;
}

struct ServeSettings {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::string auth_verify_url;
  std::vector<std::string> protected_prefixes;
  bool trust_upstream_identity = false;
};

int run_serve(const ServeSettings& settings) {
  support::runtime::EventLoop loop;
  std::unique_ptr<McpServer> server = build_server();

  corvix::mcp::gatewarden::GatewardenOptions guard_options;
  if (const char* key = std::getenv(API_KEY_ENV); key && *key) guard_options.api_key = key;
  if (!settings.auth_verify_url.empty()) guard_options.auth_verify_url = settings.auth_verify_url;
  if (!settings.protected_prefixes.empty()) guard_options.protected_path_prefixes = settings.protected_prefixes;
  guard_options.trust_upstream_vantry_identity = settings.trust_upstream_identity;
  guard_options.trusted_peers = corvix::mcp::gatewarden::TrustedPeers::from_environment();

  corvix::http::Mounts mounts;
  mounts.mount(MCP_PATH, server->http_app());
  auto guard = std::make_shared<corvix::mcp::gatewarden::ApiKeyGatewarden>(mounts.app(), std::move(guard_options));

  corvix::http::HttpServer http(corvix::mcp::gatewarden::ApiKeyGatewarden::as_app(guard),
                                {.host = settings.host, .port = settings.port});
  http.listen(loop.executor());
  std::cout << "MCP server listening on http://" << settings.host << ":" << http.port() << MCP_PATH << std::endl;
  const int signal_number = loop.run(corvix::http::serve_until_signal(http));
  if (signal_number != 0) std::cerr << "MCP server stopped (signal " << signal_number << ")" << std::endl;
  return 0;
}

Task<int> serve_stdio_until_signal(McpServer& server) {
  auto serving = support::runtime::spawn(server.serve_stdio(STDIN_FILENO, STDOUT_FILENO));
  co_return co_await support::runtime::join_until_signal(std::move(serving));
}

int run_stdio() {
  support::runtime::EventLoop loop;
  std::unique_ptr<McpServer> server = build_server();
  loop.run(serve_stdio_until_signal(*server));
  return 0;
}

int report_failure(const std::exception& error) {
  std::cerr << "corvix mcp: " << error.what() << std::endl;
  return 1;
}

}  // namespace

void add_mcp_command(CLI::App& parent, int& exit_code) {
  auto* mcp = parent.add_subcommand("mcp", "the MCP server of the project's tools");
  mcp->require_subcommand(1);

  auto* serve = mcp->add_subcommand("serve", "serve MCP over HTTP at /mcp, guarded by API keys");
  auto settings = std::make_shared<ServeSettings>();
  serve->add_option("--host", settings->host, "address to listen on (default: 127.0.0.1)");
  serve->add_option("--port", settings->port, "port to listen on; 0 picks a free one (default: 8765)")
      ->check(CLI::Range(0, 65535));
  serve->add_option("--auth-verify-url", settings->auth_verify_url,
                    "the Marlo back end's key-verification URL (remote verification mode)");
  serve->add_option("--protected-prefix", settings->protected_prefixes,
                    "only paths beginning with this need a key (repeatable; default: every path)");
  serve->add_flag("--trust-upstream-identity", settings->trust_upstream_identity,
                  "believe x-vantry-user-* identity headers from trusted peers (CORVIX_MCP_TRUSTED_PEERS, "
                  "default loopback and Unix sockets)");
  serve->callback([settings, &exit_code] {
    try {
      exit_code = run_serve(*settings);
    } catch (const std::exception& error) {
      exit_code = report_failure(error);
    }
  });

  auto* stdio = mcp->add_subcommand("stdio", "serve MCP as newline-delimited JSON-RPC on standard input and output");
  stdio->callback([&exit_code] {
    try {
      exit_code = run_stdio();
    } catch (const std::exception& error) {
      exit_code = report_failure(error);
    }
  });
}

}  // namespace corvix::host
