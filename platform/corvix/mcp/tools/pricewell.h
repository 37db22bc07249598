// The MCP tool "pricewell_run": one product-data scenario run as a job by the
// job manager (corvix/pricewell/services.h), built for each call with the
// caller's JWT and session id, so that the export's upload acts as the
// caller.
//
// pricewell_run() is the tool itself, called by keyword: one JSON object of
// arguments. It returns the result envelope
//   {"success": true, "data": <the job's result record>, "error": null}
// or, for an error of the product-data package (a bad scenario, site or
// parameter, an API refusal, a short quota, missing accounts),
//   {"success": false, "data": null, "error": <the error's record: "code",
//    "message" and, for API and quota errors, "retry_after_seconds" (null
//    when unknown) among its numbers>}.
// Other failures (a job directory that cannot be written, a reply the
// formatters cannot read) are raised, as is cancellation.
//
// Arguments: scenario (text, required), params (object), site, job_id,
// export_format (text), reserve_tokens (integer), force, wait,
// upload_export (booleans), session_id and jwt (text: the caller's
// credentials; null when unknown); null counts as absent. Anything else is
// refused with std::invalid_argument naming it: in particular there is no
// output_dir, since remote callers do not choose where the server writes;
// jobs go under the configured output directory. A job id that starts with
// ".", names a job directory that exists already or is too long is refused
// (PRICEWELL_CONFIG_ERROR) before any request is sent.
//
// Modes: while PRICEWELL_API_MODE is set (the HTTP API's runs), "data"
// holds the job's whole result. For an MCP client it holds the result with
// at most MCP_PREVIEW_ROWS rows of "data" (then "data_truncated": true is
// added); the export file, whose path and URL the record names, holds
// every row.
//
// Blocking work (building the manager, the job's files, rendering the
// record) runs on the loop's blocking pool.
#pragma once

#include <cstddef>

#include "corvix/mcp/server.h"
#include "corvix/support/json.h"
#include "corvix/support/runtime/context_var.h"
#include "corvix/support/runtime/task.h"

namespace corvix::mcp::tools::pricewell {

using corvix::support::Json;
using corvix::support::runtime::Task;

inline constexpr const char* TOOL_NAME = "pricewell_run";
inline constexpr std::size_t MCP_PREVIEW_ROWS = 50;

// Set to true for the duration of a run the HTTP API makes; unset (false)
// otherwise.
extern corvix::support::runtime::ContextVar<bool> PRICEWELL_API_MODE;

// The tool (see above). REQUIRES: awaited from a task of an event loop.
Task<Json> pricewell_run(Json arguments);

// The JSON Schema of the tool's MCP arguments (without the credentials,
// which come from the request).
Json pricewell_run_input_schema();

// Adds "pricewell_run" to `server`: a call runs the tool under the caller's
// daily quota and the "pricewell" telemetry (corvix/mcp/instrumentation.h),
// the credentials taken from the MCP request context; arguments naming
// session_id or jwt are refused.
void register_pricewell_tools(corvix::mcp::server::McpServer& server);

}  // namespace corvix::mcp::tools::pricewell
