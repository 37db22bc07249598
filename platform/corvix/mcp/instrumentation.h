// Governance of tool calls: the caller's daily quota and the statistics of
// each call, as wrappers around a tool called by keyword (one JSON object
// of arguments, its result an object or null).
//
//   ToolCall governed = telemetry_wrap(quota_wrap(tool), "pricewell", telemetry_dimensions);
//   Json result = co_await governed(std::move(arguments));
//
// The same wrappers govern a tool whether an MCP client or the HTTP API
// calls it, so both draw on one quota and one set of statistics.
//
// Quota: each caller (quota_user()) has a daily number of runs. Its counter
// is a small JSON file per caller under the quota directory, replaced whole
// at each change under an exclusive lock of the caller's own (flock on a
// lock file beside it), so concurrent calls, of this process or of another
// server on the same directory, count exactly. A call is counted before it
// runs; the count is given back when the call fails (raises, or returns a
// result whose "success" is not exactly true). A cancelled call keeps its
// count: the job may have spent API tokens before it stopped. A caller
// whose runs are used up gets, without the tool running, the failure
// envelope {"success": false, "data": null, "error": {"code":
// QUOTA_EXHAUSTED_CODE, "message", "daily_limit", "used",
// "retry_after_seconds" (to the next UTC midnight)}}.
//
// Telemetry: per module and dimensions (the resolver's record of the call's
// arguments), the number of calls and how they ended, and their total time,
// kept in memory for the process; a debug line per call.
//
// Threads: the wrappers run on the event loop; file work goes to the
// blocking pool. telemetry_snapshot() is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "corvix/support/json.h"
#include "corvix/support/runtime/task.h"

namespace corvix::mcp::instrumentation {

using corvix::support::Json;
using corvix::support::runtime::Task;

using ToolCall = std::function<Task<Json>(Json arguments)>;
using DimensionResolver = std::function<Json(const Json& arguments)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr const char* LOGGER_NAME = "corvix.mcp.instrumentation";

// The daily number of runs per caller: a whole number of 0 or more.
inline constexpr const char* DAILY_RUN_LIMIT_ENV = "CORVIX_PRICEWELL_DAILY_RUN_LIMIT";
inline constexpr std::int64_t DEFAULT_DAILY_RUN_LIMIT = 100;
// Under the product-data output directory (CORVIX_PRICEWELL_OUTPUT_DIR).
inline constexpr const char* QUOTA_DIR_NAME = ".quota";
// The code of a used-up quota, which the HTTP API answers with 429.
inline constexpr const char* QUOTA_EXHAUSTED_CODE = "PRICEWELL_QUOTA_INSUFFICIENT";

struct QuotaOptions {
  // Where the counters live; "<product-data output dir>/.quota" when absent.
  std::optional<std::filesystem::path> directory;
  // Runs per caller and UTC day; DAILY_RUN_LIMIT_ENV, else the default.
  std::optional<std::int64_t> daily_limit;
  // The time that says which day it is; the system clock when empty.
  WallClock clock;
};

// `tool` under the calling user's daily quota (see above). A quota setting
// that cannot be read, or a counter that cannot be written, raises
// (std::invalid_argument, std::system_error) before the tool runs.
ToolCall quota_wrap(ToolCall tool, QuotaOptions options = {});

// The caller the quota counts for, from the MCP request context: its
// e-mail address (trimmed, lower-cased), else its user id as text, else
// "local" (the single user of a fixed key or of the stdio transport).
std::string quota_user();

// `tool` with its calls recorded under `module` and the dimensions
// `dimension_resolver` gives for the arguments (a resolver that fails
// records {}; the call goes on).
ToolCall telemetry_wrap(ToolCall tool, std::string module, DimensionResolver dimension_resolver);

// True when `result` is an object whose "success" is exactly the boolean
// true (1 and "true" are failures): what counts as a successful run.
bool is_success_envelope(const Json& result);

// Every record so far, in the order first seen: {"module", "dimensions",
// "calls", "succeeded" (result with "success" true), "failed" (any other
// result), "errors" (raised), "cancelled", "total_seconds"}.
Json telemetry_snapshot();

}  // namespace corvix::mcp::instrumentation
