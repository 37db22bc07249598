/*
 * Validates a run-request body member by member against the domain's remote run-field table. It
 * collects every problem instead of stopping at the first, then throws them together as one
 * RequestValidationError of {type, loc, msg} entries. model_dump_non_null turns a validated
 * request back into the run tool's arguments.
 */
#include "corvix/api/schemas/pricewell.h"

#include <string_view>

#include "corvix/pricewell/domain/models.h"
#include "corvix/web/framework.h"

namespace corvix::api::schemas::pricewell {
namespace {

using corvix::pricewell::domain::RunField;
using Kind = corvix::pricewell::domain::RunFieldKind;

// Maps a field kind to its problem type. The trailing empty string is reached only for a value
// outside the enum's four kinds.
const char* type_of(Kind kind) {
  switch (kind) {
    case Kind::text: return "string_type";
    case Kind::object: return "dict_type";
    case Kind::integer: return "int_type";
    case Kind::boolean: return "bool_type";
  }
  return "";
}

const char* message_of(Kind kind) {
  switch (kind) {
    case Kind::text: return "Input should be a valid string";
    case Kind::object: return "Input should be a valid dictionary";
    case Kind::integer: return "Input should be a valid integer";
    case Kind::boolean: return "Input should be a valid boolean";
  }
  return "";
}

// loc is ["body"] for a problem with the whole body (empty field) and ["body", field] otherwise.
Json problem(const char* type, std::string_view field, const char* message) {
  Json loc = Json::array();
  loc.push_back("body");
  if (!field.empty()) loc.push_back(std::string(field));
  Json out = Json::object();
  out["type"] = type;
  out["loc"] = std::move(loc);
  out["msg"] = message;
  return out;
}

}  // namespace

PricewellRunRequest PricewellRunRequest::model_validate(const Json& body) {
  if (!body.is_object()) {
    Json problems = Json::array({problem("model_attributes_type", "", "Input should be a valid dictionary or object")});
    throw corvix::web::RequestValidationError(std::move(problems));
  }
  Json problems = Json::array();
  PricewellRunRequest request;
  bool has_scenario = false;
  // Every member is visited even after a problem, so a body with two bad fields reports both.
  for (const auto& [name, value] : body.items()) {
    // A name with no table entry, such as output_dir, is reported as extra_forbidden.
    const RunField* field = corvix::pricewell::domain::remote_run_field(name);
    if (!field) {
      problems.push_back(problem("extra_forbidden", name, "Extra inputs are not permitted"));
      continue;
    }
    // Null counts as absent for every field but scenario. A null scenario goes on to the type
    // check.
    if (value.is_null() && field->name != "scenario") continue;
    if (!corvix::pricewell::domain::fits_run_field(value, field->kind)) {
      problems.push_back(problem(type_of(field->kind), name, message_of(field->kind)));
      continue;
    }
    // A field name admitted by the table needs its own branch here to reach the struct.
    if (name == "scenario") {
      request.scenario = value.get<std::string>();
      has_scenario = true;
    } else if (name == "params") {
      request.params = value;
    } else if (name == "site") {
      request.site = value.get<std::string>();
    } else if (name == "job_id") {
      request.job_id = value.get<std::string>();
    } else if (name == "export_format") {
      request.export_format = value.get<std::string>();
    } else if (name == "reserve_tokens") {
      request.reserve_tokens = value.get<std::int64_t>();
    } else if (name == "force") {
      request.force = value.get<bool>();
    } else if (name == "wait") {
      request.wait = value.get<bool>();
    } else if (name == "upload_export") {
      request.upload_export = value.get<bool>();
    }
  }
  // The contains test keeps a present but rejected scenario from also being reported as missing,
  // so each member yields at most one problem.
  if (!has_scenario && !body.contains("scenario")) problems.push_back(problem("missing", "scenario", "Field required"));
  if (!problems.empty()) throw corvix::web::RequestValidationError(std::move(problems));
  return request;
}

// scenario, export_format and the three flags are always written because they hold defaults; the
// optional fields are written only when set. E.g. {"scenario": "x"} dumps scenario "x",
// export_format "xlsx" and force, wait and upload_export false.
Json PricewellRunRequest::model_dump_non_null() const {
  Json out = Json::object();
  out["scenario"] = scenario;
  if (params) out["params"] = *params;
  if (site) out["site"] = *site;
  if (job_id) out["job_id"] = *job_id;
  out["export_format"] = export_format;
  if (reserve_tokens) out["reserve_tokens"] = *reserve_tokens;
  out["force"] = force;
  out["wait"] = wait;
  out["upload_export"] = upload_export;
  return out;
}

}  // namespace corvix::api::schemas::pricewell
