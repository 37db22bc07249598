// The records of a product-data job: the run request, the export written for
// it and the job's result. Plain values; copying one copies everything in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
  Json to_dict() const;
};

}  // namespace corvix::pricewell::domain
