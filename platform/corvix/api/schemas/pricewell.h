// The body of a product-data run request of the HTTP API.
//
// Fields, all but `scenario` optional (null counts as absent):
//   scenario        text, required: a scenario name (see the scenario list)
//   params          object: the scenario's parameters
//   site            text: the marketplace ("US" when absent)
//   job_id          text: one file name (a new job id when absent)
//   export_format   text: "xlsx" (default), "xls" or "json"
//   reserve_tokens  integer: tokens the quota check keeps back
//   force, wait, upload_export   booleans (default false)
// Values are taken as they are, never converted ("true" is no boolean, 1.0
// no integer), and any other member is refused: in particular there is no
// `output_dir`, since a remote caller does not choose where the server
// writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvix/support/json.h"

namespace corvix::api::schemas::pricewell {

using corvix::support::Json;

struct PricewellRunRequest {
  std::string scenario;
  std::optional<Json> params;
  std::optional<std::string> site;
  std::optional<std::string> job_id;
  std::string export_format = "xlsx";
  std::optional<std::int64_t> reserve_tokens;
  bool force = false;
  bool wait = false;
  bool upload_export = false;

  // The request of a JSON body. Throws corvix::web::RequestValidationError
  // listing every problem ({"type", "loc": ["body", field], "msg"}): a body
  // that is not an object, a missing scenario, a value of the wrong type, a
  // member that is not a field.
  static PricewellRunRequest model_validate(const Json& body);

  // The fields that are not null, in the order above, defaults included:
  // the keyword arguments of the run tool.
  Json model_dump_non_null() const;
};

}  // namespace corvix::api::schemas::pricewell
