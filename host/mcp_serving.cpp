/*
 * Builds the MCP server and the HTTP serving pieces that the command modules share.
 * build_mcp_server reads a line limit from the environment, resolves the tools' root once, and
 * registers three workspace tools plus a further tool set. The workspace tool handlers run
 * blocking service calls on a pool through service_call, which turns AppErrors into ToolErrors;
 * every path argument passes through path_inside before any file is read. For HTTP,
 * add_serve_options fills a ServeSettings that guarded, warn_when_mcp_unguarded and serve_http
 * then read, and guarded puts the origin guard in front of the API-key guard. run_server_command
 * turns an escaping exception into a stderr line and exit code 1.
 */
#include "mcp_serving.h"

#include <cstdlib>
#include <iostream>

#include "corvix/api/cors.h"
#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/migration.h"
#include "corvix/app/services/pactwise.h"
#include "corvix/app/services/tolvane.h"
#include "corvix/config.h"
#include "corvix/http/origin_guard.h"
#include "corvix/mcp/gatewarden.h"
#include "corvix/mcp/permissions.h"
#include "corvix/mcp/tools/pricewell.h"
#include "contract_document.h"
#include "corvix/support/allocator_tuning.h"
#include "corvix/support/decimal_integer.h"
#include "corvix/support/ip_address.h"
#include "corvix/support/json_text.h"
#include "corvix/support/open_file_limit.h"
#include "corvix/support/path_resolution.h"
#include "corvix/support/runtime/event_loop.h"
#include "corvix/support/terminal_text.h"
#include "corvix/support/text.h"

namespace corvix::host {
namespace {

namespace fs = std::filesystem;
using corvix::mcp::server::McpServer;
using corvix::mcp::server::Tool;
using corvix::mcp::server::ToolError;
using app::domain::AppProjectError;
using corvix::support::Json;
using corvix::support::runtime::Task;

// Relative to the project argument, not the tools' root: the validate tool joins the two before
// resolving, so with the default project "." it names the root's own copy.
constexpr const char* kDefaultContract = "docs/marlo-app/pactwise.json";

// A count the environment sets; nothing when it is unset or empty. A value
// that is no whole number above 0 stops the command at start.
std::optional<std::size_t> count_from_environment(const char* name) {
  const char* raw = std::getenv(name);
  // An empty value counts as unset, so a variable exported with nothing in it keeps the default.
  if (!raw || !*raw) return std::nullopt;
  const std::optional<std::int64_t> value = support::parse_decimal_integer(raw);
  // "0" and "-3" both throw here, whether the parser rejects the sign or returns a negative
  // number; text the parser rejects throws too, quoting the raw value.
  if (!value || *value <= 0) throw std::invalid_argument(std::string(name) + " must be a whole number above 0, not: " + raw);
  return static_cast<std::size_t>(*value);
}

// The directory every path a tool is given must stay in: the setting, else
// the working directory at start, resolved once.
fs::path tools_root() {
  std::error_code error;
  const char* setting = std::getenv(MCP_TOOLS_ROOT_ENV);
  // A set but empty variable falls back to the working directory; a failure of current_path lands
  // in error instead of throwing.
  const fs::path named = setting && *setting ? fs::path(setting) : fs::current_path(error);
  std::optional<fs::path> root;
  // The root is resolved the same way as the paths later checked against it, so the containment
  // test compares like with like.
  if (!error) root = support::resolve_path(named, error);
  // A failed resolution and a path that is no directory give the same error, which names the path
  // as given, not as resolved.
  if (!root || !fs::is_directory(*root, error))
    throw std::invalid_argument(std::string("the MCP tools' root is no directory (") + MCP_TOOLS_ROOT_ENV + "): " +
                                named.string());
  return *root;
}

// Where `given` (relative to the root, or absolute) leads, links followed
// and ".." applied as the kernel would; nothing when that is outside the
// root or cannot be told.
std::optional<fs::path> path_inside(const fs::path& root, const std::string& given) {
  std::error_code error;
  // An absolute `given` replaces the root under operator/, so it is resolved as it stands and must
  // still fall inside; with root /srv/p, "../etc" leads to /srv/etc and is refused.
  std::optional<fs::path> resolved = support::resolve_path(root / given, error);
  // A resolution failure and a result outside the root are not told apart; the error code is
  // dropped.
  if (!resolved || !support::path_is_within(*resolved, root)) return std::nullopt;
  return resolved;
}

// Runs a blocking service call on the pool; its coded errors become tool
// errors carrying the error record.
template <class F>
Task<Json> service_call(F call) {
  auto coded = [call = std::move(call)]() -> Json {
    try {
      return call();
    } catch (const app::domain::AppError& error) {
      throw ToolError(support::dump_compact(error.to_dict()));
    }
  };
  // The coroutine suspends until the pool finishes, keeping the blocking service work off the
  // event loop.
  co_return co_await support::runtime::run_blocking(std::move(coded));
}

// Missing and null both give the fallback, so a client may send null to mean the default; any
// other non-string type is refused.
std::string text_argument(const Json& arguments, const char* name, std::string fallback = "") {
  const auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw ToolError(std::string("参数 ") + name + " 必须是文本");
  return it->get<std::string>();
}

Json string_property(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// The handlers that take paths capture the root by value, so the root resolved once at start
// applies to every call.
void register_project_tools(McpServer& server, const fs::path& root) {
  server.add_tool(Tool{
      .name = "app_git_check",
      .description = "Reports whether a usable Git (2.30 or newer) is installed on this machine; installs nothing.",
      .input_schema = Json{{"type", "object"}, {"properties", Json::object()}},
      .handler = [](Json) -> Task<Json> {
        // No arguments are read, as the schema declares no properties; the check still runs on the
        // pool like the other tools.
        auto check = [] { return app::services::tolvane::TolvaneService().check(); };
        co_return co_await service_call(std::move(check));
      }});

  // The descriptions state the defaults that text_argument applies below; the two are kept in step
  // by hand.
  Json validate_properties = Json::object();
  validate_properties["file"] = string_property("the data-contract document (default: <project_root>/docs/marlo-app/pactwise.json)");
  validate_properties["mode"] = string_property("draft, contract or delivery (default: delivery)");
  validate_properties["project_root"] = string_property("the project whose artifacts delivery mode checks (default: .)");
  server.add_tool(Tool{
      .name = "app_contract_validate",
      .description = "Validates a data-contract document and lists its located problems; reads only.",
      .input_schema = Json{{"type", "object"}, {"properties", validate_properties}},
      .handler = [root](Json arguments) -> Task<Json> {
        const std::string project = text_argument(arguments, "project_root", ".");
        // The file default is built from the project argument, so giving only project_root moves
        // the default document with it: "apps/a" gives "apps/a/" followed by kDefaultContract.
        const std::string file = text_argument(arguments, "file", (fs::path(project) / kDefaultContract).string());
        const std::string mode = text_argument(arguments, "mode", "delivery");
        auto validate = [root, project, file, mode]() -> Json {
          // Refusals reuse APP-CONTRACT-UNREADABLE with reason outside_root, the same code
          // read_contract_document uses for a file it cannot read.
          const auto inside = [&root](const std::string& given, const char* what) {
            std::optional<fs::path> path = path_inside(root, given);
            if (!path) {
              Json detail = {{"path", given}, {"reason", "outside_root"}};
              throw AppProjectError("APP-CONTRACT-UNREADABLE", std::string(what) + "不在 MCP 服务器的根目录之内：" + given,
                                    {.fix_hint = std::string("使用服务器根目录（") + MCP_TOOLS_ROOT_ENV + "）之内的路径。",
                                     .detail = detail});
            }
            return *path;
          };
          // The project root is checked whatever the mode, so a project_root outside the root
          // fails the call even where the mode would not use it.
          const fs::path project_path = inside(project, "项目根目录");
          const fs::path file_path = inside(file, "数据合同文件");
          // The message names the file as the client gave it, not the resolved path, and the fix
          // hint points to the project_root argument.
          const Json document = read_contract_document(file_path, file, "project_root");
          const std::vector<std::string> problems =
              app::services::pactwise::validate_document(document, {.mode = mode, .project_root = project_path});
          return Json{{"file", file}, {"valid", problems.empty()}, {"problems", problems}};
        };
        co_return co_await service_call(std::move(validate));
      }});

  Json status_properties = Json::object();
  status_properties["target"] = string_property("the template project holding the migration task");
  status_properties["migration_id"] = string_property("the task (default: the current one)");
  // The schema marks target required, but text_argument does not enforce it: a missing target
  // arrives as an empty string.
  Json required = Json::array();
  required.push_back("target");
  server.add_tool(Tool{
      .name = "app_migrate_status",
      .description = "Reports a migration task's phase, coverage, pending and blocked items and gate problems; reads only.",
      .input_schema = Json{{"type", "object"}, {"properties", status_properties}, {"required", required}},
      .handler = [root](Json arguments) -> Task<Json> {
        const std::string target = text_argument(arguments, "target");
        const std::string id = text_argument(arguments, "migration_id");
        auto status = [root, target, id]() -> Json {
          const std::optional<fs::path> project = path_inside(root, target);
          if (!project) {
            // The detail names the target as given, not the path it resolved to.
            throw AppProjectError("APP-MIGRATION-PATH", "目标项目不在 MCP 服务器的根目录之内。",
                                  {.fix_hint = std::string("使用服务器根目录（") + MCP_TOOLS_ROOT_ENV + "）之内的路径。",
                                   .detail = Json{{"target", target}}});
          }
          app::services::migration::MigrationService service;
          app::services::migration::TaskOptions options;
          // An empty id leaves migration_id unset, which the tool's description calls the current
          // task.
          if (!id.empty()) options.migration_id = id;
          return service.status(*project, options);
        };
        co_return co_await service_call(std::move(status));
      }});
}

}  // namespace

std::unique_ptr<McpServer> build_mcp_server() {
  corvix::mcp::server::McpServerOptions options{
      .name = "corvix", .version = corvix::config::VERSION,
      .instructions = std::string("corvix: read-only checks of the dashboard-app workspace, and Pricewell product-data jobs")};
  // Read before the server is built because the limit is one of its options; an invalid value
  // throws invalid_argument before any tool is registered.
  if (const auto limit = count_from_environment(MCP_STDIO_MAX_LINE_BYTES_ENV)) options.max_stdio_line_bytes = *limit;
  auto server = std::make_unique<McpServer>(std::move(options));
  // tools_root runs here, once per server, so a bad root stops construction with invalid_argument.
  register_project_tools(*server, tools_root());
  corvix::mcp::tools::pricewell::register_pricewell_tools(*server);
  server->add_middleware(std::make_shared<corvix::mcp::permissions::ToolPermissionMiddleware>());
  return server;
}

namespace {

// What a user starting a server needs before the first request: where the
// key comes from (never an option: every user of the machine could read it).
constexpr const char* SERVE_KEYS_HELP =
    "API keys of /mcp: with --auth-verify-url the Marlo back end verifies each key a client presents;\n"
    "without it the one key admitted is the environment variable CORVIX_MCP_API_KEY (a key is never\n"
    "a command-line option). With neither, every request the guard covers is refused with 401. A client\n"
    "presents its key as ?api_key=<key>, \"Authorization: Bearer <key>\" or\n"
    "\"X-MCP-Proxy-Auth: Bearer <key>\".";

}  // namespace

void add_serve_options(CLI::App& command, ServeSettings& settings) {
  command.add_option("--host", settings.host, "address to listen on (default: 127.0.0.1)");
  // CLI11 rejects ports outside 0 to 65535 at parse time; 0 lets the kernel choose, and serve_http
  // prints the port that was bound.
  command.add_option("--port", settings.port, "port to listen on; 0 picks a free one (default: 8765)")
      ->check(CLI::Range(0, 65535));
  command.add_option("--auth-verify-url", settings.auth_verify_url,
                     "the Marlo back end's key-verification URL (remote verification mode)");
  // Repeatable, collecting into a vector; left empty it means no prefixes were given, which
  // protected_prefixes turns into nullopt.
  command.add_option("--protected-prefix", settings.protected_prefixes,
                     "only paths beginning with this need an API key (repeatable; default: every path the key guards)");
  command.add_flag("--trust-upstream-identity", settings.trust_upstream_identity,
                   "believe x-vantry-user-* identity headers from trusted peers (CORVIX_MCP_TRUSTED_PEERS, "
                   "default loopback and Unix sockets)");
  command.footer(SERVE_KEYS_HELP);
}

namespace {

std::optional<std::vector<std::string>> protected_prefixes(const ServeSettings& settings) {
  // Empty means not configured rather than guard nothing: nullopt leaves the guard's default
  // coverage in place.
  if (settings.protected_prefixes.empty()) return std::nullopt;
  return settings.protected_prefixes;
}

std::vector<std::string> listed_in_environment(const char* name) {
  const char* raw = std::getenv(name);
  // An unset variable gives an empty list.
  return raw ? support::split_list(raw) : std::vector<std::string>();
}

}  // namespace

corvix::http::App guarded(corvix::http::App app, const ServeSettings& settings) {
  corvix::mcp::gatewarden::GatewardenOptions options;
  // An empty key is treated as unset, so an empty exported variable does not admit an empty key.
  if (const char* key = std::getenv(MCP_API_KEY_ENV); key && *key) options.api_key = key;
  if (!settings.auth_verify_url.empty()) options.auth_verify_url = settings.auth_verify_url;
  options.protected_path_prefixes = protected_prefixes(settings);
  options.trust_upstream_vantry_identity = settings.trust_upstream_identity;
  options.trusted_peers = corvix::mcp::gatewarden::TrustedPeers::from_environment();
  auto guard = std::make_shared<corvix::mcp::gatewarden::ApiKeyGatewarden>(std::move(app), std::move(options));
  // The origin guard wraps the key guard, so it sees each request first; loopback_listener follows
  // --host, so a loopback address narrows which Host names are answered.
  return corvix::http::guard_origin(corvix::mcp::gatewarden::ApiKeyGatewarden::as_app(guard),
                                    {.loopback_listener = support::is_loopback_host(settings.host),
                                     .allowed_hosts = listed_in_environment(MCP_ALLOWED_HOSTS_ENV),
                                     .origin_allowed = corvix::api::cors::is_allowed_origin});
}

void warn_when_mcp_unguarded(const ServeSettings& settings, const std::string& command) {
  const auto prefixes = protected_prefixes(settings);
  const std::string path = MCP_PATH;
  // Both the bare path and the path with a slash must be covered: a prefix "/mcp/" guards "/mcp/x"
  // but not "/mcp", and either gap draws the warning.
  if (corvix::mcp::gatewarden::is_protected_by(prefixes, path) &&
      corvix::mcp::gatewarden::is_protected_by(prefixes, path + "/")) {
    return;
  }
  // Only a warning: the server still starts with the gap.
  std::cerr << command << ": the protected prefixes leave " << path
            << " unguarded: callers without a key reach the MCP tools (those on this machine with the local "
               "login's tools, others with the base tools only); add --protected-prefix "
            << path << " to guard it" << std::endl;
}

int serve_http(corvix::http::App app, const ServeSettings& settings, const std::string& what, const std::string& path) {
  // Process-wide tuning happens before the loop and server exist, so their allocations and
  // descriptors fall under the new settings.
  support::tune_allocator_for_serving();
  support::raise_open_file_limit();
  support::runtime::EventLoop loop;
  corvix::http::HttpServer http(std::move(app), {.host = settings.host, .port = settings.port,
                                                 .max_connections = count_from_environment(HTTP_MAX_CONNECTIONS_ENV).value_or(0)});
  http.listen(loop.executor());
  // Printed after listen, so the port is the bound one; with --port 0 this line is how a caller
  // learns it.
  std::cout << what << " listening on http://" << settings.host << ":" << http.port() << path << std::endl;
  // run yields the stopping signal's number, 0 when serving ended without one; either way the exit
  // code is 0.
  const int signal_number = loop.run(corvix::http::serve_until_signal(http));
  if (signal_number != 0) std::cerr << what << " stopped (signal " << signal_number << ")" << std::endl;
  return 0;
}

int run_server_command(const char* command, const std::function<int()>& body) {
  try {
    // Only std::exception is caught; anything else thrown passes through.
    return body();
  } catch (const std::exception& error) {
    // The failure may quote a setting, a path or a peer's answer.
    std::cerr << command << ": " << support::visible_controls(error.what()) << std::endl;
    return 1;
  }
}

}  // namespace corvix::host
