// The records of a product-data job: the run request, the export written for
// it and the job's result. Plain values; copying one copies everything in it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvix/support/json.h"

namespace corvix::pricewell::domain {

using Json = ::corvix::support::Json;

struct PricewellScenarioRequest {
  std::string scenario;                     // a name of list_scenarios()
  std::optional<std::string> site;          // marketplace code; "US" when absent or empty
  std::optional<std::string> job_id;        // one file name; a new id when absent or empty
  std::optional<Json> params;               // the scenario's parameters: an object
  std::string export_format = "xlsx";       // "xlsx", "xls" or "json"
  std::optional<std::int64_t> reserve_tokens;  // tokens to keep back; the settings' when absent
  bool force = false;                       // send even when the quota check is short
  bool wait = false;                        // wait for the refill when it is short
  bool upload_export = false;               // upload the export to the platform's file service
  std::optional<std::string> output_dir;    // base of the job directory; the settings' when absent

  // Every field above, in this order, absent ones as null.
  Json to_dict() const;
};

// What a remote caller (the HTTP API's run request, the MCP tool's
// arguments) may name of a run request: every field but `output_dir`, in
// the order above, since a remote caller does not choose where the server
// writes.
enum class RunFieldKind { text, object, integer, boolean };
struct RunField {
  std::string_view name;
  RunFieldKind kind;
};
inline constexpr std::array<RunField, 9> REMOTE_RUN_FIELDS = {{{"scenario", RunFieldKind::text},
                                                               {"params", RunFieldKind::object},
                                                               {"site", RunFieldKind::text},
                                                               {"job_id", RunFieldKind::text},
                                                               {"export_format", RunFieldKind::text},
                                                               {"reserve_tokens", RunFieldKind::integer},
                                                               {"force", RunFieldKind::boolean},
                                                               {"wait", RunFieldKind::boolean},
                                                               {"upload_export", RunFieldKind::boolean}}};

// The field of REMOTE_RUN_FIELDS named `name`; nullptr for none.
const RunField* remote_run_field(std::string_view name);

// Whether `value` is of `kind` as it is, never converted ("true" is no
// boolean, 1.0 no integer); an integer only within the signed 64-bit range.
bool fits_run_field(const Json& value, RunFieldKind kind);

struct PricewellExportResult {
  std::string path;       // absolute path of the export file
  std::string filename;   // its last component
  std::string format;     // "xlsx" or "json"
  std::string mime_type;
  std::optional<std::string> url;  // download URL once uploaded

  // {"path", "filename", "format", "mime_type", "url"}.
  Json to_dict() const;
};

inline constexpr const char* XLSX_MIME_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
inline constexpr const char* JSON_MIME_TYPE = "application/json";

struct PricewellScenarioResult {
  std::string job_id;
  std::string scenario;
  std::string site;
  std::int64_t row_count = 0;
  std::string root_dir;
  std::string params_path;
  std::string raw_path;
  std::string result_path;
  PricewellExportResult export_result;  // "export" in the record
  Json data = Json::array();
  Json quota = Json::object();
  Json warnings = Json::array();

  // {"job_id", "scenario", "site", "row_count", "root_dir", "params_path",
  // "raw_path", "result_path", "export", "data", "quota", "warnings"}.
  Json to_dict() const&;
  // The same record from a result that is done with: data, quota and
  // warnings move into it instead of being copied (a job's rows are large).
  Json to_dict() &&;
};

}  // namespace corvix::pricewell::domain
