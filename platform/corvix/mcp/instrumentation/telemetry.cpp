/*
 * Keeps a process-wide list of call records, one per module and dimensions pair, guarded by one
 * mutex. measured resolves the dimensions, times the wrapped tool on the steady clock, sorts the
 * ending into one of four outcomes and hands it to record. record finds or appends the matching
 * entry, updates its counters, then logs a debug line. telemetry_snapshot copies all entries under
 * the same mutex.
 */
#include <chrono>
#include <mutex>
#include <vector>

#include "corvix/mcp/instrumentation.h"
#include "corvix/support/json_text.h"
#include "corvix/support/log.h"
#include "corvix/support/runtime/cancelled.h"

namespace corvix::mcp::instrumentation {
namespace {

enum class Outcome { succeeded, failed, error, cancelled };

struct Record {
  std::string module;
  Json dimensions;
  // Module, a newline and the compact JSON of the dimensions; equal keys share one record.
  std::string key;
  std::int64_t calls = 0;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  std::int64_t errors = 0;
  std::int64_t cancelled = 0;
  double total_seconds = 0;
};

struct Registry {
  std::mutex mutex;
  std::vector<Record> records;
};

// A function-local static, initialised once on first use and kept for the life of the process.
Registry& registry() {
  static Registry instance;
  return instance;
}

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::succeeded: return "succeeded";
    case Outcome::failed: return "failed";
    case Outcome::error: return "error";
    case Outcome::cancelled: return "cancelled";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

void record(const std::string& module, const Json& dimensions, Outcome outcome, double seconds) {
  const std::string key = module + "\n" + corvix::support::dump_compact(dimensions);
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    Record* found = nullptr;
    // Linear scan over all records. Keys stay unique because a record is appended only when none
    // matches.
    for (Record& candidate : r.records)
      if (candidate.key == key) found = &candidate;
    if (!found) {
      r.records.push_back(Record{.module = module, .dimensions = dimensions, .key = key});
      // The pointer is taken after push_back, so a reallocation cannot leave it dangling.
      found = &r.records.back();
    }
    found->calls += 1;
    found->total_seconds += seconds;
    switch (outcome) {
      case Outcome::succeeded: found->succeeded += 1; break;
      case Outcome::failed: found->failed += 1; break;
      case Outcome::error: found->errors += 1; break;
      case Outcome::cancelled: found->cancelled += 1; break;
    }
  }
  // Logged after the lock is released, so logging never holds the registry mutex.
  static const corvix::support::Logger logger(LOGGER_NAME);
  logger.debug("%s %s: %s in %s s", module, corvix::support::dump_compact(dimensions), outcome_name(outcome),
               corvix::support::format_double(seconds));
}

struct Telemetry {
  ToolCall tool;
  std::string module;
  DimensionResolver resolver;
};

Task<Json> measured(std::shared_ptr<const Telemetry> telemetry, Json arguments) {
  Json dimensions = Json::object();
  // The resolver sees the arguments before they are moved into the tool. When it throws a
  // std::exception, the call is recorded under {}.
  if (telemetry->resolver) {
    try {
      dimensions = telemetry->resolver(arguments);
    } catch (const std::exception&) {
      dimensions = Json::object();
    }
  }
  const auto started = std::chrono::steady_clock::now();
  // Wall time on the steady clock, including any time the tool spends suspended.
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  Json result;
  std::exception_ptr failure;
  try {
    result = co_await telemetry->tool(std::move(arguments));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The outcome is recorded before rethrowing, so the caller still receives the original
    // exception.
    const Outcome outcome = corvix::support::runtime::is_cancelled(failure) ? Outcome::cancelled : Outcome::error;
    record(telemetry->module, dimensions, outcome, elapsed());
    std::rethrow_exception(failure);
  }
  record(telemetry->module, dimensions, is_success_envelope(result) ? Outcome::succeeded : Outcome::failed, elapsed());
  co_return result;
}

}  // namespace

// {"success": 1}, {"success": "true"} and a null result all give false.
bool is_success_envelope(const Json& result) {
  if (!result.is_object()) return false;
  const auto it = result.find("success");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

ToolCall telemetry_wrap(ToolCall tool, std::string module, DimensionResolver dimension_resolver) {
  auto telemetry = std::make_shared<const Telemetry>(
      Telemetry{.tool = std::move(tool), .module = std::move(module), .resolver = std::move(dimension_resolver)});
  return [telemetry](Json arguments) { return measured(telemetry, std::move(arguments)); };
}

Json telemetry_snapshot() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A fresh array in insertion order, built under the lock so counters are read consistently.
  Json out = Json::array();
  for (const Record& record : r.records) {
    Json item = Json::object();
    item["module"] = record.module;
    item["dimensions"] = record.dimensions;
    item["calls"] = record.calls;
    item["succeeded"] = record.succeeded;
    item["failed"] = record.failed;
    item["errors"] = record.errors;
    item["cancelled"] = record.cancelled;
    item["total_seconds"] = record.total_seconds;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace corvix::mcp::instrumentation
