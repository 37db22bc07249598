/*
 * Runs the MCP tool pricewell_run once, wrapped in quota and then telemetry. Its arguments are the
 * payload's dump plus the context's session id and JWT. The API-mode context flag is set for the
 * call and reset on every path. A null result becomes nullopt, an object is returned, and anything
 * else throws.
 */
#include <stdexcept>

#include "corvix/api/routers/pricewell.h"
#include "corvix/mcp/context.h"
#include "corvix/mcp/instrumentation.h"
#include "corvix/mcp/tools/pricewell.h"
#include "corvix/pricewell/api/scenarios.h"

namespace corvix::api::routers::pricewell {
namespace {

// An absent value still yields a key whose value is JSON null.
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

void add_keyword(Json& arguments, const char* name, Json value) {
  // A payload field already named session_id or jwt is refused rather than overwritten.
  if (arguments.contains(name))
    throw std::invalid_argument(std::string("pricewell_run() got multiple values for keyword argument '") + name + "'");
  arguments[name] = std::move(value);
}

}  // namespace

Task<std::optional<Json>> _run_pricewell_scenario(const PricewellRunRequest& payload) {
  namespace instrumentation = corvix::mcp::instrumentation;
  namespace tool = corvix::mcp::tools::pricewell;
  // The quota wrapper sits inside the telemetry wrapper; the wrapped call is built anew on each
  // run.
  const instrumentation::ToolCall governed_run = instrumentation::telemetry_wrap(
      instrumentation::quota_wrap(tool::pricewell_run), "pricewell", corvix::pricewell::api::scenarios::telemetry_dimensions);

  // The returned token restores the flag's earlier value at reset.
  const corvix::support::runtime::ContextToken api_mode_token = tool::PRICEWELL_API_MODE.set(true);
  Json result;
  std::exception_ptr failure;
  try {
    Json arguments = payload.model_dump_non_null();
    Json session_id = text_or_null(corvix::mcp::context::get_current_session_id());
    Json jwt = text_or_null(corvix::mcp::context::get_current_jwt());
    add_keyword(arguments, "session_id", std::move(session_id));
    add_keyword(arguments, "jwt", std::move(jwt));
    result = co_await governed_run(std::move(arguments));
  } catch (...) {
    // Cancellation included: the flag is reset on every path.
    failure = std::current_exception();
  }
  // The flag is reset before any rethrow, so errors and cancellation leave it as it was.
  tool::PRICEWELL_API_MODE.reset(api_mode_token);
  if (failure) std::rethrow_exception(failure);
  // A null result means the tool gave none, and the caller sees nullopt.
  if (result.is_null()) co_return std::nullopt;
  if (!result.is_object())
    throw std::invalid_argument(std::string("pricewell_run returned ") + result.type_name() + ", not an object");
  co_return std::move(result);
}

}  // namespace corvix::api::routers::pricewell
