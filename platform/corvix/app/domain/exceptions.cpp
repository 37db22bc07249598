#include "corvix/app/domain/exceptions.h"

namespace corvix::app::domain {

AppError::AppError(std::string code, std::string message, ErrorExtras extras)
    : std::runtime_error(code + ": " + message),
      code_(std::move(code)),
      message_(std::move(message)),
      extras_(std::move(extras)) {}

nlohmann::ordered_json AppError::to_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = code_;
  out["message"] = message_;
  out["fix_hint"] = extras_.fix_hint ? nlohmann::ordered_json(*extras_.fix_hint) : nlohmann::ordered_json(nullptr);
  out["detail"] = extras_.detail ? *extras_.detail : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace corvix::app::domain
