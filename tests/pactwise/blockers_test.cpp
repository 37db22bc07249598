// Blockers of "blocked" products and the reason and conditions of
// "deferred_attachment" products.
#include <gtest/gtest.h>

#include "pactwise_testing.h"

namespace corvix::pactwise_testing {
namespace {

// A minimal product with no blockers or deferred members, so only the rules for the given status
// can add entries.
Json with_status(const std::string& status) {
  Json p = J(R"({"product_key": "p", "source": "marlo", "verification": {}})");
  p["contract_status"] = status;
  return p;
}

Json blocked(const Json& blockers) {
  Json p = with_status("blocked");
  p["blockers"] = blockers;
  return p;
}

// Path prefix of the first blocker in each entry.
const std::string kB = "products[0].blockers[0]";

TEST(Blockers, BlockedNeedsANonEmptyArray) {
  // Missing, null, empty, object and string blockers each give the same single entry.
  EXPECT_EQ(validate_product(with_status("blocked")), Errors{"products[0].blockers: blocked 必须记录结构化阻塞原因"});
  for (const char* value : {"null", "[]", "{}", "\"none\""})
    EXPECT_EQ(validate_product(blocked(J(value))), Errors{"products[0].blockers: blocked 必须记录结构化阻塞原因"})
        << value;
}

TEST(Blockers, CodeAndCategoryAreNormalisedBeforeTheTests) {
  // Code and category are trimmed and lower-cased first, so mixed case and padding pass.
  EXPECT_EQ(validate_product(blocked(J(R"([{"code": " No_Api_Access ", "category": "Permission",
                                            "message": "no access for this account"}])"))),
            Errors{});
  // A numeric code is taken as text, and an ideographic space counts as whitespace when trimming.
  EXPECT_EQ(validate_product(blocked(J(R"([{"code": 403, "category": "\u3000RUNTIME_PREREQUISITE", "message": "m"}])"))),
            Errors{});
}

TEST(Blockers, CodeRules) {
  const std::string non_structural = kB + ".code: 临时错误或未验证状态不能作为 blocked";
  const std::string empty = kB + ".code: 必须记录稳定阻塞码";
  struct Case {
    const char* code;
    std::string expected;
  };
  // Timeout, service-error and not-attempted codes, padded or not, are refused as temporary; null,
  // blank, zero, false and empty arrays count as no code.
  const Case cases[] = {{"\"Timeout\"", non_structural}, {"\"SERVICE_ERROR\"", non_structural},
                        {"\" not_attempted\"", non_structural}, {"null", empty}, {"\"\"", empty},
                        {"\"  \"", empty}, {"0", empty}, {"false", empty}, {"[]", empty}};
  for (const auto& c : cases) {
    Json b = J(R"({"category": "unsupported", "message": "m"})");
    b["code"] = J(c.code);
    EXPECT_EQ(validate_product(blocked(Json::array({b}))), Errors{c.expected}) << c.code;
  }
}

TEST(Blockers, CategoryMustBeStructural) {
  for (const char* category : {"\"network\"", "\"\"", "null"}) {
    Json b = J(R"({"code": "quota", "message": "m"})");
    b["category"] = J(category);
    // An unknown, empty or null category gives one entry on category alone.
    EXPECT_EQ(validate_product(blocked(Json::array({b}))), Errors{kB + ".category: 必须使用结构性阻塞分类"});
  }
}

TEST(Blockers, EveryElementIsTested) {
  // A non-object blocker gets one entry; an empty object gets one each for code, category and
  // message, in that order; a sound blocker between them adds nothing.
  EXPECT_EQ(validate_product(blocked(J(R"(["x", {"code": "quota", "category": "unsupported", "message": "m"}, {}])"))),
            (Errors{kB + ": 阻塞原因必须是对象", "products[0].blockers[2].code: 必须记录稳定阻塞码",
                    "products[0].blockers[2].category: 必须使用结构性阻塞分类",
                    "products[0].blockers[2].message: 必须提供可理解的阻塞说明"}));
}

TEST(Blockers, OtherStatusesIgnoreBlockersAndDeferredMembers) {
  Json p = marlo_product();
  p["blockers"] = "anything";
  p["unblock_conditions"] = 3;
  // Statuses other than blocked and deferred_attachment check neither member.
  EXPECT_EQ(validate_product(p), Errors{});
  Json b = blocked(J(R"([{"code": "quota", "category": "unsupported", "message": "m"}])"));
  b["unblock_conditions"] = nullptr;
  // A blocked product ignores unblock_conditions.
  EXPECT_EQ(validate_product(b), Errors{});
}

TEST(DeferredAttachment, ReasonAndConditions) {
  EXPECT_EQ(validate_product(with_status("deferred_attachment")),
            (Errors{"products[0].deferred_reason: deferred_attachment 必须记录待附件原因",
                    "products[0].unblock_conditions: deferred_attachment 必须记录解除条件"}));
  // The status is matched without regard to case.
  Json p = with_status("Deferred_Attachment");
  p["deferred_reason"] = "waiting for the seller's export";
  p["unblock_conditions"] = J(R"(["after signing"])");
  EXPECT_EQ(validate_product(p), Errors{});
  // The conditions must be a non-empty array of non-blank strings; one blank or non-string
  // element, an empty array, a bare string or null each give the single conditions entry.
  for (const char* conditions : {R"(["after signing", ""])", R"(["after signing", 3])", "[]", "\"after signing\"", "null",
                                 R"(["", " ", 4])"}) {
    p["unblock_conditions"] = J(conditions);
    EXPECT_EQ(validate_product(p), Errors{"products[0].unblock_conditions: deferred_attachment 必须记录解除条件"})
        << conditions;
  }
}

}  // namespace
}  // namespace corvix::pactwise_testing
