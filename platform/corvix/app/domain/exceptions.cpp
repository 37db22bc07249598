/*
 * Stores an AppError's parts and renders them as its error record. what() reads "CODE: message",
 * while to_dict keeps the parts apart and writes null for an absent hint or detail.
 */
#include "corvix/app/domain/exceptions.h"

namespace corvix::app::domain {

AppError::AppError(std::string code, std::string message, ErrorExtras extras)
    : std::runtime_error(code + ": " + message),
      code_(std::move(code)),
      message_(std::move(message)),
      extras_(std::move(extras)) {}

::corvix::support::Json AppError::to_dict() const {
  ::corvix::support::Json out = ::corvix::support::Json::object();
  out["code"] = code_;
  out["message"] = message_;
  out["fix_hint"] = extras_.fix_hint ? ::corvix::support::Json(*extras_.fix_hint) : ::corvix::support::Json(nullptr);
  out["detail"] = extras_.detail ? *extras_.detail : ::corvix::support::Json(nullptr);
  return out;
}

}  // namespace corvix::app::domain
