#include "corvix/pricewell/domain/models.h"

#include <cstdint>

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

Json PricewellScenarioResult::to_dict() const {
  Json out = Json::object();
  out["job_id"] = job_id;
  out["scenario"] = scenario;
  out["site"] = site;
  out["row_count"] = row_count;
  out["root_dir"] = root_dir;
  out["params_path"] = params_path;
  out["raw_path"] = raw_path;
  out["result_path"] = result_path;
  out["export"] = export_result.to_dict();
  out["data"] = data;
  out["quota"] = quota;
  out["warnings"] = warnings;
  return out;
}

const RunField* remote_run_field(std::string_view name) {
  for (const RunField& field : REMOTE_RUN_FIELDS)
    if (field.name == name) return &field;
  return nullptr;
}

bool fits_run_field(const Json& value, RunFieldKind kind) {
  switch (kind) {
    case RunFieldKind::text: return value.is_string();
    case RunFieldKind::object: return value.is_object();
    case RunFieldKind::integer:
      return value.is_number_integer() &&
             !(value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
    case RunFieldKind::boolean: return value.is_boolean();
  }
  return false;
}

}  // namespace corvix::pricewell::domain
