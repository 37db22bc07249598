/*
 * Builds the package's errors and their JSON records. PricewellError keeps the code and message
 * and renders both, and each subclass adds its own facts to that base record. A quota error holds
 * its numbers as JSON values, as the check saw them, and works out its retry time from the refill
 * milliseconds only when asked.
 */
#include "corvix/pricewell/domain/exceptions.h"

#include <cmath>
#include <limits>

namespace corvix::pricewell::domain {
namespace {

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

PricewellError::PricewellError(std::string code, std::string message)
    : std::runtime_error(code + ": " + message), code_(std::move(code)), message_(std::move(message)) {}

Json PricewellError::to_dict() const {
  Json out = Json::object();
  out["code"] = code_;
  out["message"] = message_;
  return out;
}

PricewellConfigError::PricewellConfigError(std::string message)
    : PricewellError(std::string(PRICEWELL_CONFIG_ERROR), std::move(message)) {}

PricewellApiError::PricewellApiError(std::string code, std::string message, ApiErrorFacts facts)
    : PricewellError(std::move(code), std::move(message)), facts_(facts) {}

Json PricewellApiError::to_dict() const {
  Json out = PricewellError::to_dict();
  out["status_code"] = optional_json(facts_.status_code);
  out["retry_after_seconds"] = optional_json(facts_.retry_after_seconds);
  return out;
}

PricewellQuotaError::PricewellQuotaError(std::string message, QuotaFacts facts)
    : PricewellError(std::string(PRICEWELL_QUOTA_INSUFFICIENT), std::move(message)), facts_(std::move(facts)) {}

std::optional<std::int64_t> PricewellQuotaError::retry_after_seconds() const {
  const Json& refill = facts_.refill_in_ms;
  if (!refill.is_number() || refill.is_boolean()) return std::nullopt;
  const double ms = refill.get<double>();
  // A refill time that is negative, NaN, infinite or beyond the 32-bit range of seconds gives no
  // retry time.
  if (!std::isfinite(ms) || ms < 0 || ms / 1000.0 > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  // The time is rounded up to whole seconds: 1500 ms gives 2, 2000 gives 2, 1 gives 1 and 0 gives
  // 0.
  return static_cast<std::int64_t>(std::ceil(ms / 1000.0));
}

Json PricewellQuotaError::to_dict() const {
  Json out = PricewellError::to_dict();
  out["tokens_left"] = facts_.tokens_left;
  out["estimated_tokens"] = facts_.estimated_tokens;
  out["reserve_tokens"] = facts_.reserve_tokens;
  out["refill_in_ms"] = facts_.refill_in_ms;
  out["refill_rate"] = facts_.refill_rate;
  out["retry_after_seconds"] = optional_json(retry_after_seconds());
  return out;
}

}  // namespace corvix::pricewell::domain
