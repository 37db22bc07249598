/*
 * Renders the job records as JSON, with absent optionals as null, and checks the fields a remote
 * caller names against their kinds. A scenario result copies or moves its large members, depending
 * on which to_dict overload is called.
 */
#include "corvix/pricewell/domain/models.h"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace corvix::pricewell::domain {
namespace {

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json PricewellScenarioRequest::to_dict() const {
  Json out = Json::object();
  out["scenario"] = scenario;
  out["site"] = optional_json(site);
  out["job_id"] = optional_json(job_id);
  out["params"] = optional_json(params);
  out["export_format"] = export_format;
  out["reserve_tokens"] = optional_json(reserve_tokens);
  out["force"] = force;
  out["wait"] = wait;
  out["upload_export"] = upload_export;
  out["output_dir"] = optional_json(output_dir);
  return out;
}

Json PricewellExportResult::to_dict() const {
  Json out = Json::object();
  out["path"] = path;
  out["filename"] = filename;
  out["format"] = format;
  out["mime_type"] = mime_type;
  out["url"] = optional_json(url);
  return out;
}

namespace {

// Scenario results are records of a job's rows: `Result` is const when they
// are copied and not when they move.
template <class Result>
Json result_record(Result& result) {
  auto take = [](auto& value) -> Json {
    // The const& overload deduces a const Result, so the members are copied. Otherwise they are
    // moved, which leaves data, quota and warnings in a moved-from state.
    if constexpr (std::is_const_v<Result>) {
      return value;
    } else {
      return std::move(value);
    }
  };
  Json out = Json::object();
  out["job_id"] = result.job_id;
  out["scenario"] = result.scenario;
  out["site"] = result.site;
  out["row_count"] = result.row_count;
  out["root_dir"] = result.root_dir;
  out["params_path"] = result.params_path;
  out["raw_path"] = result.raw_path;
  out["result_path"] = result.result_path;
  out["export"] = result.export_result.to_dict();
  out["data"] = take(result.data);
  out["quota"] = take(result.quota);
  out["warnings"] = take(result.warnings);
  return out;
}

}  // namespace

Json PricewellScenarioResult::to_dict() const& { return result_record(*this); }

// Inside the rvalue overload *this is a non-const lvalue, so Result is deduced non-const and the
// large members move.
Json PricewellScenarioResult::to_dict() && { return result_record(*this); }

const RunField* remote_run_field(std::string_view name) {
  // A linear scan over the table. The returned pointer points into the constexpr array and stays
  // valid for the whole process.
  for (const RunField& field : REMOTE_RUN_FIELDS)
    if (field.name == name) return &field;
  return nullptr;
}

bool fits_run_field(const Json& value, RunFieldKind kind) {
  switch (kind) {
    case RunFieldKind::text: return value.is_string();
    case RunFieldKind::object: return value.is_object();
    case RunFieldKind::integer:
      // An unsigned JSON value above INT64_MAX, such as 9223372036854775808, is refused. Negative
      // integers are signed and always fit.
      return value.is_number_integer() &&
             !(value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    case RunFieldKind::boolean: return value.is_boolean();
  }
  // Reached only for a value outside the enum's four kinds.
  return false;
}

}  // namespace corvix::pricewell::domain
