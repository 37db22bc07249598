// The verification record of a product.
#include <gtest/gtest.h>

#include "pactwise_testing.h"

namespace corvix::pactwise_testing {
namespace {

// A product of the given status whose other content is valid, with the
// given verification value (absent when `verification` is null and
// `omit` is set).
Json product(const std::string& status, const Json& verification, bool omit = false) {
  // A Marlo product with the given status that does not require real data.
  Json p = marlo_product();
  p["contract_status"] = status;
  p["requires_real_data"] = false;
  // A blocked product also needs a blocker, so one is added to keep the only errors in these tests
  // about verification.
  if (status == "blocked") p["blockers"] = J(R"([{"code": "no_access", "category": "permission", "message": "m"}])");
  if (omit) p.erase("verification");
  else p["verification"] = verification;
  return p;
}

// A degraded record expected to pass: attempted true, non-empty time and method, outcome failed,
// and a failure with a string code and a boolean retryable.
Json complete_degraded() {
  return J(R"({"attempted": true, "attempted_at": "t", "method": "m", "outcome": "failed",
               "failure": {"code": "E1", "retryable": false}})");
}

const char* kAttemptedAt = "products[0].verification.attempted_at: 必须记录验证时间";
const char* kMethod = "products[0].verification.method: 必须记录正式验证方式";
const char* kVerifiedOutcome = "products[0].verification.outcome: verified 只接受 success 或 zero_rows";

TEST(Verification, TheObjectIsRequiredForEveryStatus) {
  // Only an absent record is refused for candidate, and an empty object is accepted.
  EXPECT_EQ(validate_product(product("candidate", nullptr, true)), Errors{"products[0]: 缺少 verification 对象"});
  EXPECT_EQ(validate_product(product("candidate", Json::object())), Errors{});
  // For every other status, null, an array and a string each count as a missing verification
  // object.
  for (const char* status : {"verified", "degraded", "blocked", "mock-only"})
    for (const Json& v : {Json(nullptr), Json::array(), Json("done")})
      EXPECT_EQ(validate_product(product(status, v)), Errors{"products[0]: 缺少 verification 对象"})
          << status << " " << v.dump();
}

TEST(Verification, VerifiedWithAnEmptyRecord) {
  // An empty record under verified gives four errors, in the order attempted, attempted_at,
  // method, outcome.
  EXPECT_EQ(validate_product(product("verified", Json::object())),
            (Errors{"products[0].verification.attempted: verified 必须有真实调用尝试", kAttemptedAt, kMethod,
                    kVerifiedOutcome}));
}

TEST(Verification, AttemptedMustBeExactlyTrueAndTextsNonEmpty) {
  Json v = marlo_product()["verification"];
  // attempted must be boolean true: 1, "true", false and null each give only the attempted error.
  for (const Json& attempted : {Json(1), Json("true"), Json(false), Json(nullptr)}) {
    v["attempted"] = attempted;
    EXPECT_EQ(validate_product(product("verified", v)),
              Errors{"products[0].verification.attempted: verified 必须有真实调用尝试"});
  }
  // v is reused, so each later step also carries the earlier changes. A blank attempted_at fails,
  // and a numeric method fails once the time is valid.
  v["attempted"] = true;
  v["attempted_at"] = "  ";
  EXPECT_EQ(validate_product(product("verified", v)), Errors{kAttemptedAt});
  v["attempted_at"] = "yesterday";
  v["method"] = 3;
  EXPECT_EQ(validate_product(product("verified", v)), Errors{kMethod});
}

TEST(Verification, VerifiedOutcomeIsComparedAsWritten) {
  Json v = marlo_product()["verification"];
  for (const char* ok : {"success", "zero_rows"}) {
    v["outcome"] = ok;
    EXPECT_EQ(validate_product(product("verified", v)), Errors{});
  }
  // The outcome must be exactly "success" or "zero_rows". Upper case, a leading space, other
  // strings, null, a wrapped array, an object and a number are all refused.
  const Json refused[] = {"SUCCESS", " success", "failed", nullptr, Json::array({"success"}), J(R"({"value": "success"})"), 1};
  for (const Json& outcome : refused) {
    v["outcome"] = outcome;
    EXPECT_EQ(validate_product(product("verified", v)), Errors{kVerifiedOutcome}) << outcome.dump();
  }
}

TEST(Verification, DegradedWithAnEmptyRecordStopsAtTheFailureObject) {
  // An empty degraded record gives five errors. The missing failure is reported as a whole, and
  // its code and retryable are not checked.
  EXPECT_EQ(validate_product(product("degraded", Json::object())),
            (Errors{"products[0].verification.attempted: degraded 必须有真实调用尝试", kAttemptedAt, kMethod,
                    "products[0].verification.outcome: degraded 必须记录 failed",
                    "products[0].verification.failure: degraded 必须记录 failure"}));
  Json v = complete_degraded();
  // An array in place of the failure object gets the same single error.
  v["failure"] = Json::array();
  EXPECT_EQ(validate_product(product("degraded", v)), Errors{"products[0].verification.failure: degraded 必须记录 failure"});
}

TEST(Verification, DegradedFailureMembers) {
  EXPECT_EQ(validate_product(product("degraded", complete_degraded())), Errors{});
  const std::string retryable = "products[0].verification.failure.retryable: 必须明确是否可重试";
  // retryable must be boolean, so the string "false", 0 and null fail while false itself is
  // accepted. An absent retryable gets the same message.
  for (const Json& r : {Json("false"), Json(0), Json(nullptr)}) {
    Json v = complete_degraded();
    v["failure"]["retryable"] = r;
    EXPECT_EQ(validate_product(product("degraded", v)), Errors{retryable}) << r.dump();
  }
  Json v = complete_degraded();
  v["failure"].erase("retryable");
  // A numeric failure code is reported before the retryable error.
  v["failure"]["code"] = 503;
  EXPECT_EQ(validate_product(product("degraded", v)),
            (Errors{"products[0].verification.failure.code: 必须记录稳定失败码", retryable}));
}

TEST(Verification, FeedbackUuidOnlyWhenFeedbackIsExactlyRequired) {
  Json v = complete_degraded();
  // With feedback_required true, a feedback_uuid must be present, and any non-empty value is
  // accepted.
  v["failure"]["feedback_required"] = true;
  EXPECT_EQ(validate_product(product("degraded", v)),
            Errors{"products[0].verification.failure.feedback_uuid: 需要远端反馈时必须记录 feedback_uuid"});
  v["failure"]["feedback_uuid"] = "6f1c";
  EXPECT_EQ(validate_product(product("degraded", v)), Errors{});
  // Only boolean true triggers the feedback rule, so "true" and 1 need no uuid.
  for (const Json& flag : {Json("true"), Json(1)}) {
    Json w = complete_degraded();
    w["failure"]["feedback_required"] = flag;
    EXPECT_EQ(validate_product(product("degraded", w)), Errors{});
  }
}

TEST(Verification, ADegradedOutcomeMismatchDoesNotStopTheFailureChecks) {
  Json v = complete_degraded();
  // The failure members are checked even when the outcome is wrong, so both errors appear.
  v["outcome"] = "success";
  v["failure"]["code"] = "";
  EXPECT_EQ(validate_product(product("degraded", v)),
            (Errors{"products[0].verification.outcome: degraded 必须记录 failed",
                    "products[0].verification.failure.code: 必须记录稳定失败码"}));
}

}  // namespace
}  // namespace corvix::pactwise_testing
