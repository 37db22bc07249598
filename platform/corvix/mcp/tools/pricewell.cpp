/*
 * Implements the pricewell_run MCP tool. A registered call enters run_governed, which refuses
 * credentials the caller supplies, fills session_id and jwt from the request context, and runs
 * pricewell_run inside the quota and telemetry wrappers. pricewell_run hands run_job to background
 * work. run_job validates the arguments, builds a job manager on the blocking pool, runs the
 * request and wraps the outcome in the {success, data, error} envelope. PRICEWELL_API_MODE decides
 * whether that envelope carries every row or only a preview.
 */
#include "corvix/mcp/tools/pricewell.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "corvix/mcp/context.h"
#include "corvix/mcp/instrumentation.h"
#include "corvix/pricewell/api/scenarios.h"
#include "corvix/pricewell/domain/models.h"
#include "corvix/pricewell/services.h"
#include "corvix/support/allocator_tuning.h"
#include "corvix/support/runtime/background.h"

namespace corvix::mcp::tools::pricewell {

// Defaults to false; run_job reads it once per call to choose between all the rows and the
// preview.
corvix::support::runtime::ContextVar<bool> PRICEWELL_API_MODE("_PRICEWELL_API_MODE", false);

namespace {

using corvix::pricewell::domain::PricewellError;
using corvix::pricewell::domain::PricewellScenarioRequest;
using corvix::pricewell::domain::PricewellScenarioResult;
using corvix::pricewell::services::PricewellKeyward;
using corvix::pricewell::services::keyward::KeywardOptions;
using corvix::support::runtime::run_blocking;

using corvix::pricewell::domain::RunField;
using Kind = corvix::pricewell::domain::RunFieldKind;

// The tool's keyword arguments beyond the request's fields: the caller's
// credentials.
constexpr std::array<RunField, 2> CREDENTIALS = {{{"session_id", Kind::text}, {"jwt", Kind::text}}};

// Request fields are looked up first, then the two credential names. nullptr marks a keyword the
// tool does not take, and read_arguments turns it into an error naming that keyword.
const RunField* argument_named(std::string_view name) {
  if (const RunField* field = corvix::pricewell::domain::remote_run_field(name)) return field;
  for (const RunField& credential : CREDENTIALS)
    if (credential.name == name) return &credential;
  return nullptr;
}

// Phrases each kind for the "must be ..." message: an integer field given "5" yields "argument
// 'reserve_tokens' must be an integer". The trailing empty string covers a value outside the enum.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::text: return "text";
    case Kind::object: return "an object";
    case Kind::integer: return "an integer";
    case Kind::boolean: return "a boolean";
  }
  return "";
}

// The run request and the caller's credentials of the arguments.
struct Call {
  PricewellScenarioRequest request;
  std::optional<std::string> session_id;
  std::optional<std::string> jwt;
};

Call read_arguments(const Json& arguments) {
  if (!arguments.is_object()) throw std::invalid_argument("pricewell_run() takes keyword arguments (an object)");
  // First pass: every key must be a known field, and every non-null value must fit its field's
  // kind. A bad argument is therefore reported before anything is read, and the getters below rely
  // on this check.
  for (const auto& [name, value] : arguments.items()) {
    const RunField* known = argument_named(name);
    if (!known) throw std::invalid_argument("pricewell_run() got an unexpected keyword argument '" + name + "'");
    if (!value.is_null() && !corvix::pricewell::domain::fits_run_field(value, known->kind))
      throw std::invalid_argument("pricewell_run() argument '" + name + "' must be " + kind_name(known->kind));
  }
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto it = arguments.find(name);
    if (it == arguments.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  // Absent, null and false all read as false.
  const auto flag = [&](const char* name) {
    const auto it = arguments.find(name);
    return it != arguments.end() && it->is_boolean() && it->get<bool>();
  };
  const std::optional<std::string> scenario = text("scenario");
  // A null scenario counts as missing, because text() maps null to nullopt.
  if (!scenario) throw std::invalid_argument("pricewell_run() missing required keyword argument 'scenario'");
  Call call;
  call.request.scenario = *scenario;
  call.request.site = text("site");
  call.request.job_id = text("job_id");
  if (const auto params = arguments.find("params"); params != arguments.end() && !params->is_null())
    call.request.params = *params;
  call.request.export_format = text("export_format").value_or("xlsx");
  if (const auto reserve = arguments.find("reserve_tokens"); reserve != arguments.end() && !reserve->is_null())
    call.request.reserve_tokens = reserve->get<std::int64_t>();
  call.request.force = flag("force");
  call.request.wait = flag("wait");
  call.request.upload_export = flag("upload_export");
  call.session_id = text("session_id");
  call.jwt = text("jwt");
  return call;
}

// The envelope holds all three keys, with null in whichever of data and error is unused.
Json envelope(bool success, Json data, Json error) {
  Json out = Json::object();
  out["success"] = success;
  out["data"] = std::move(data);
  out["error"] = std::move(error);
  return out;
}

// The result's record without copying its rows; for an MCP client only the
// first rows of them.
Json result_record(PricewellScenarioResult& result, bool api_mode) {
  // The rows are moved out and replaced by an empty array, so to_dict serialises the result
  // without copying them; they go back under "data" afterwards.
  Json data = std::move(result.data);
  result.data = Json::array();
  Json record = result.to_dict();
  bool truncated = false;
  // Only non-API callers whose rows form an array longer than MCP_PREVIEW_ROWS are trimmed. 120
  // rows become the first 50 plus data_truncated true, while exactly 50 rows pass unchanged and
  // get no flag.
  if (!api_mode && data.is_array() && data.size() > MCP_PREVIEW_ROWS) {
    Json preview = Json::array();
    for (std::size_t i = 0; i < MCP_PREVIEW_ROWS; ++i) preview.push_back(std::move(data[i]));
    data = std::move(preview);
    truncated = true;
  }
  record["data"] = std::move(data);
  if (truncated) record["data_truncated"] = true;
  return record;
}

Task<Json> run_governed(Json arguments) {
  // A call with no arguments arrives as null and is treated as an empty object; read_arguments
  // then refuses it for lacking scenario.
  if (arguments.is_null()) arguments = Json::object();
  if (!arguments.is_object()) throw corvix::mcp::server::ToolError("pricewell_run 的参数必须是对象");
  // Credentials come only from the request context. A caller naming either key is refused rather
  // than overridden, even when the value is null.
  for (const char* reserved : {"session_id", "jwt"}) {
    if (arguments.contains(reserved))
      throw corvix::mcp::server::ToolError(std::string("pricewell_run() got multiple values for keyword argument '") +
                                           reserved + "'");
  }
  const std::optional<std::string> session_id = corvix::mcp::context::get_current_session_id();
  const std::optional<std::string> jwt = corvix::mcp::context::get_current_jwt();
  arguments["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
  arguments["jwt"] = jwt ? Json(*jwt) : Json(nullptr);
  // Quota is applied inside telemetry, and both wrappers are built anew for each call.
  instrumentation::ToolCall governed = instrumentation::telemetry_wrap(
      instrumentation::quota_wrap(pricewell_run), "pricewell", corvix::pricewell::api::scenarios::telemetry_dimensions);
  co_return co_await governed(std::move(arguments));
}

// The run itself, in background work (pricewell_run).
Task<Json> run_job(Json arguments) {
  // A bad argument throws std::invalid_argument out of the handler, outside the envelope; only
  // PricewellError becomes a failed envelope.
  Call call = read_arguments(arguments);
  const bool api_mode = PRICEWELL_API_MODE.get().value_or(false);

  std::optional<PricewellScenarioResult> result;
  Json error;
  try {
    auto build = [&call] {
      KeywardOptions options;
      options.jwt = call.jwt;
      options.session_id = call.session_id;
      options.remote_caller = true;
      // The manager is built for each call from that call's own credentials, so no manager is
      // shared between callers.
      return std::make_shared<const PricewellKeyward>(std::move(options));
    };
    const std::shared_ptr<const PricewellKeyward> manager = co_await run_blocking(std::move(build));
    result.emplace(co_await manager->run(std::move(call.request)));
  } catch (const PricewellError& refused) {
    error = refused.to_dict();
  }
  if (!result) co_return envelope(false, nullptr, std::move(error));
  // The record may hold a large response's rows: built (and the result
  // freed) off the loop. The job's reply, and for an MCP client its rows
  // beyond the preview, are freed by then: their pages go back to the
  // system, so that a server running job after job does not keep a job's
  // worth in the arena of every pool thread that ran one.
  auto wrap = [&] {
    Json record = result_record(*result, api_mode);
    // Resetting the result before release_freed_memory frees its remaining buffers first, so their
    // pages are among those returned to the system.
    result.reset();
    corvix::support::release_freed_memory();
    return envelope(true, std::move(record), nullptr);
  };
  co_return co_await run_blocking(std::move(wrap));
}

}  // namespace

Task<Json> pricewell_run(Json arguments) {
  // A job's steps (its reply, rows, export and files: seconds of CPU time
  // for a large one) yield the CPU to the loop and to other requests.
  co_return co_await corvix::support::runtime::as_background_work(run_job(std::move(arguments)));
}

Json pricewell_run_input_schema() {
  // Builds each property as {type, description}; enum and minimum are added afterwards where a
  // property needs them.
  const auto typed = [](const char* type, const char* description) {
    Json property = Json::object();
    property["type"] = type;
    property["description"] = description;
    return property;
  };
  Json properties = Json::object();
  properties["scenario"] = typed("string", "the scenario to run (see the scenario list), e.g. \"product\"");
  properties["params"] = typed("object", "the scenario's parameters, e.g. {\"asin\": \"B000000000\"}");
  properties["site"] = typed("string", "the marketplace, e.g. US (default), DE, JP");
  properties["job_id"] = typed("string", "the job id, one file name (default: a new one)");
  Json format = typed("string", "the export format: xlsx (default) or json");
  format["enum"] = Json::array({"xlsx", "xls", "json"});
  properties["export_format"] = std::move(format);
  Json reserve = typed("integer", "tokens the quota check keeps back");
  reserve["minimum"] = 0;
  properties["reserve_tokens"] = std::move(reserve);
  properties["force"] = typed("boolean", "send the request even when the quota check is short");
  properties["wait"] = typed("boolean", "wait for the token refill when the quota check is short");
  properties["upload_export"] = typed("boolean", "upload the export to the platform's file service");
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json::array({"scenario"});
  // The schema also refuses unknown keys. session_id and jwt are left out because run_governed
  // refuses them from callers.
  schema["additionalProperties"] = false;
  return schema;
}

void register_pricewell_tools(corvix::mcp::server::McpServer& server) {
  // The preview size is spliced into the description from MCP_PREVIEW_ROWS, so the text stays in
  // step with the constant.
  server.add_tool(corvix::mcp::server::Tool{
      .name = TOOL_NAME,
      .description = "Runs a Pricewell product-data scenario as a job: exports its rows (xlsx or json, uploaded on "
                     "request) and returns {success, data, error}, data holding the job's result with its first " +
                     std::to_string(MCP_PREVIEW_ROWS) +
                     " rows (the export holds them all). Counts against the caller's daily run quota.",
      .input_schema = pricewell_run_input_schema(),
      .handler = [](Json arguments) -> Task<Json> { return run_governed(std::move(arguments)); }});
}

}  // namespace corvix::mcp::tools::pricewell
