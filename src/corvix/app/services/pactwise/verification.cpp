// The record of the real call that confirmed a product's contract.
#include "validators.h"

namespace corvix::app::services::pactwise {

// Appends each problem to errors rather than stopping at the first, so one call reports every
// missing field; status decides which rules apply.
void _validate_verification(const Json& product, const std::string& location, const std::string& status,
                            Errors& errors) {
  const Json& verification = member_of(product, "verification");
  if (!verification.is_object()) {
    _add_error(errors, location, "缺少 verification 对象");
    // Without the object none of the later fields can be read, so this is the only error reported
    // for this product.
    return;
  }
  const Json& attempted = member_of(verification, "attempted");
  const Json& outcome = member_of(verification, "outcome");
  const std::string here = location + ".verification";

  // Both statuses need a real attempt: attempted must be the boolean true, and the time and method
  // must be non-empty text.
  if (status == "verified" || status == "degraded") {
    if (!(attempted.is_boolean() && attempted.get<bool>()))
      _add_error(errors, here + ".attempted", status + " 必须有真实调用尝试");
    if (!_is_non_empty_text(member_of(verification, "attempted_at")))
      _add_error(errors, here + ".attempted_at", "必须记录验证时间");
    if (!_is_non_empty_text(member_of(verification, "method")))
      _add_error(errors, here + ".method", "必须记录正式验证方式");
  }

  if (status == "verified" && !is_member(VERIFIED_OUTCOMES, outcome))
    _add_error(errors, here + ".outcome", "verified 只接受 success 或 zero_rows");

  // Every other status is done here; only degraded must also record a failed outcome and a
  // failure.
  if (status != "degraded") return;
  if (!is_text(outcome, "failed")) _add_error(errors, here + ".outcome", "degraded 必须记录 failed");
  const Json& failure = member_of(verification, "failure");
  if (!failure.is_object()) {
    _add_error(errors, here + ".failure", "degraded 必须记录 failure");
    // The failure's own fields cannot be checked without the object.
    return;
  }
  if (!_is_non_empty_text(member_of(failure, "code")))
    _add_error(errors, here + ".failure.code", "必须记录稳定失败码");
  if (!member_of(failure, "retryable").is_boolean())
    _add_error(errors, here + ".failure.retryable", "必须明确是否可重试");
  const Json& feedback_required = member_of(failure, "feedback_required");
  // feedback_uuid is required only when feedback_required is the boolean true; a missing or
  // non-boolean flag requires nothing.
  if (feedback_required.is_boolean() && feedback_required.get<bool>() &&
      !_is_non_empty_text(member_of(failure, "feedback_uuid")))
    _add_error(errors, here + ".failure.feedback_uuid", "需要远端反馈时必须记录 feedback_uuid");
}

}  // namespace corvix::app::services::pactwise
