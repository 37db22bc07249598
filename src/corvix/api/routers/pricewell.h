// The product-data routes of the HTTP API: the public scenario list and
// governed scenario runs.
//
// router() holds the two routes under the prefix "/api/v1", tagged
// "pricewell"; the web application mounts it (corvix/web/framework.h):
//
//   GET  /api/v1/pricewell/scenarios  anybody:
//        200 {"success": true, "data": [scenario records], "error": null};
//        a failure to read them: 502 with the error's class name as code and
//        SCENARIO_LIST_FAILED as message.
//   POST /api/v1/pricewell/run        a signed-in user (Bearer JWT, see
//        corvix/api/deps.h; refused before anything else runs), the body a
//        PricewellRunRequest (corvix/api/schemas/pricewell.h; 422 when it
//        does not fit). The run goes through the MCP tool pricewell_run
//        (corvix/mcp/tools/pricewell.h) under the same quota and telemetry
//        wrappers as its MCP calls (corvix/mcp/instrumentation.h), so that a
//        REST run and an MCP run share one implementation, one daily quota
//        and one set of statistics. The tool's envelope is the body,
//        unchanged; the status comes from its error code (STATUS_BY_CODE,
//        200 for any other code and for success), with "Retry-After" on a
//        429 whose error gives a retry time. A failure of the call itself
//        is 502 with the error's class name and a message safe to show.
//
// Blocking work (reading the scenarios, building the job manager, the
// job's files, rendering a large answer) runs on the blocking pool, so the
// loop keeps answering while a job exports or uploads. A client that goes
// away cancels its run. Nothing is kept between requests.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvix/api/schemas/pricewell.h"
#include "corvix/support/json.h"
#include "corvix/support/runtime/task.h"
#include "corvix/web/framework.h"

namespace corvix::api::routers::pricewell {

using corvix::api::schemas::pricewell::PricewellRunRequest;
using corvix::support::Json;
using corvix::support::runtime::Task;

inline constexpr const char* PREFIX = "/api/v1";
inline constexpr const char* TAG = "pricewell";

// The HTTP status of a failed run by its error code; 200 for any other.
inline constexpr std::array<std::pair<std::string_view, int>, 4> STATUS_BY_CODE = {{
    {"PRICEWELL_AUTH_ERROR", 401},
    {"PRICEWELL_FORBIDDEN", 403},
    {"PRICEWELL_QUOTA_INSUFFICIENT", 429},
    {"PRICEWELL_RATE_LIMITED", 429},
}};

inline constexpr const char* SCENARIO_LIST_FAILED = "Pricewell 场景列表读取失败，请稍后重试";

// The handlers' documentation texts.
inline constexpr const char* SCENARIOS_DOC = "列出可用于 Pricewell 场景执行的公开场景定义（公开端点，无需账号授权）。";
inline constexpr const char* RUN_DOC = "执行 Pricewell 场景并返回完整格式化数据和额度信息。";
inline constexpr const char* RUN_SCENARIO_DOC = "调用 Pricewell MCP 同源实现，并保留其额度与遥测治理。";
inline constexpr const char* RESULT_RESPONSE_DOC = "按 Pricewell 稳定错误码选择 HTTP 状态，并保留 MCP 错误信封。";

// The router with both routes; built at its first use, then unchanged.
const corvix::web::Router& router();

// GET /api/v1/pricewell/scenarios.
Task<corvix::web::Response> pricewell_scenarios();

// POST /api/v1/pricewell/run; `user_email` comes from the authentication
// dependency, which guards the route (the handler does not read it).
Task<corvix::web::Response> pricewell_run(PricewellRunRequest payload, std::string user_email);

// Runs the governed tool once for `payload`, with the caller's session id
// and JWT from the request context, the API-mode flag set for the run and
// reset on every path (errors and cancellation included). Returns the
// tool's result: an object, or nullopt for none. Throws what the tool or
// the wrappers throw; std::invalid_argument for a result that is neither.
Task<std::optional<Json>> _run_pricewell_scenario(const PricewellRunRequest& payload);

// The answer of a run's `result` envelope (see the top of this file): the
// body unchanged; status 200 when "success" is exactly true, else by the
// error's "code"; "Retry-After" only on 429 and only with a retry time
// that is present, not null, and free of control characters (an integer in
// its decimal form, a text unchanged). Throws std::invalid_argument when
// `result` is not an object.
corvix::web::Response _pricewell_result_response(Json result);

// STATUS_BY_CODE's status for `code`, 200 when it has none.
int status_for_code(std::string_view code);

}  // namespace corvix::api::routers::pricewell
