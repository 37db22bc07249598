/*
 * Keeps a remote error's message and status and turns them into a record that each kind extends
 * through add_fields.
 */
#include "corvix/shared/exceptions.h"

namespace corvix::shared::exceptions {

using ::corvix::support::Json;

// The base is built first, so it copies the message before message_ takes it over.
RemoteError::RemoteError(std::string message, std::optional<int> status_code)
    : std::runtime_error(message), message_(std::move(message)), status_code_(status_code) {}

Json RemoteError::to_dict() const {
  Json record = Json::object();
  record["code"] = std::string(code());
  record["message"] = message_;
  record["status_code"] = status_code_ ? Json(*status_code_) : Json(nullptr);
  add_fields(record);
  return record;
}

void RemoteError::add_fields(Json&) const {}

}  // namespace corvix::shared::exceptions
