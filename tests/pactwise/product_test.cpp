// One product: object, identity, source, contract status, delivery rules.
#include <gtest/gtest.h>

#include "pactwise_testing.h"

namespace corvix::pactwise_testing {
namespace {

// A candidate with an empty verification object. It gives no entries in draft mode, so each test
// adds one fault to it.
Json candidate() { return J(R"({"product_key": "p", "source": "marlo", "contract_status": "candidate", "verification": {}})"); }

TEST(ValidateProduct, ANonObjectElementIsOneEntryAndIsNotScanned) {
  // The null element gives one entry at its own index, while the valid products beside it give
  // none.
  EXPECT_EQ(validate(document_of({marlo_product("a"), marlo_product("b"), marlo_product("c"), nullptr})),
            Errors{"products[3]: 数据产品必须是对象"});
  // An array element is not scanned, so the credential-like "token" inside it adds no entry.
  EXPECT_EQ(validate_product(J(R"([{"token": "x"}])")), Errors{"products[0]: 数据产品必须是对象"});
}

TEST(ValidateProduct, ContractStatusIsTheLowerCasedNormalisedText) {
  Json p = marlo_product();
  // Trimming covers the ideographic space U+3000 as well as ASCII spaces, and the result is
  // lower-cased.
  for (const char* status : {" VERIFIED ", "Verified", "\u3000verified"}) {
    p["contract_status"] = status;
    EXPECT_EQ(validate_product(p), Errors{}) << status;
  }
  // U+212A KELVIN SIGN lower-cases to "k".
  Json blocked = J(R"({"product_key": "p", "source": "marlo", "contract_status": "BLOC\u212AED", "verification": {},
                       "blockers": [{"code": "no_access", "category": "permission", "message": "m"}]})");
  // A blocked status with one structured blocker passes in contract mode.
  EXPECT_EQ(validate_product(blocked), Errors{});
}

TEST(ValidateProduct, AnInvalidStatusStopsEverythingAfterIdentityAndSource) {
  const Json bad_statuses[] = {nullptr, "", "done", 1, true, Json::array({"verified"}), "verified-ish"};
  for (const Json& status : bad_statuses) {
    Json p = J(R"({"product_key": 42, "source": "  ", "api_token": "x", "verification": null})");
    p["contract_status"] = status;
    // Only the key, source and status entries appear. The credential api_token and the null
    // verification go unreported, even in delivery.
    EXPECT_EQ(validate_product(p, "delivery"),
              (Errors{"products[0].product_key: 必须提供数据产品标识", "products[0].source: 必须提供数据来源",
                      "products[0].contract_status: 合同状态无效"}))
        << status.dump();
  }
  Json missing = candidate();
  missing.erase("contract_status");
  // A missing status is reported exactly like an invalid one.
  EXPECT_EQ(validate_product(missing), Errors{"products[0].contract_status: 合同状态无效"});
}

TEST(ValidateProduct, ProductKeyAndSourceAreReportedAndValidationGoesOn) {
  Json p = candidate();
  p["product_key"] = "   ";
  p.erase("source");
  p.erase("verification");
  // Invalid key and source entries do not stop validation; the missing verification object is
  // still reported.
  EXPECT_EQ(validate_product(p), (Errors{"products[0].product_key: 必须提供数据产品标识",
                                         "products[0].source: 必须提供数据来源", "products[0]: 缺少 verification 对象"}));
  p["product_key"] = 42;
  p["source"] = nullptr;
  // A numeric key and a null source count as missing, which again gives three entries.
  EXPECT_EQ(validate_product(p).size(), 3u);
}

TEST(ValidateProduct, DeliveryNeedsVerifiedRealDataProducts) {
  const std::string not_verified = "products[0].contract_status: 交付时真实数据合同必须为 verified";
  EXPECT_EQ(validate_product(candidate(), "delivery"), Errors{not_verified});
  // Only the boolean false releases a product.
  const Json still_real[] = {nullptr, 0, "false", "", true, Json::array()};
  for (const Json& flag : still_real) {
    Json p = candidate();
    p["requires_real_data"] = flag;
    // Null, zero, the string "false", empty text, true and an empty array all leave the product
    // requiring real data.
    EXPECT_EQ(validate_product(p, "delivery"), Errors{not_verified}) << flag.dump();
  }
  Json released = candidate();
  released["requires_real_data"] = false;
  EXPECT_EQ(validate_product(released, "delivery"), Errors{});
  // The verified-status rule applies only in delivery.
  EXPECT_EQ(validate_product(candidate(), "draft"), Errors{});
}

TEST(ValidateProduct, MockOnlyRealDataProductsGetBothDeliveryEntries) {
  Json p = candidate();
  p["contract_status"] = "Mock-Only";
  // The status is matched without regard to case, and the two delivery entries come in this order.
  EXPECT_EQ(validate_product(p, "delivery"), (Errors{"products[0].contract_status: 交付时真实数据合同必须为 verified",
                                                     "products[0].contract_status: 真实数据产品不能以 mock-only 交付"}));
  EXPECT_EQ(validate_product(p, "contract"), Errors{});
  EXPECT_EQ(validate_product(p, "draft"), Errors{});
  p["requires_real_data"] = false;
  // Releasing the product from real data clears both entries.
  EXPECT_EQ(validate_product(p, "delivery"), Errors{});
}

TEST(ValidateProduct, VerifiedProductsWithoutRealDataSkipTheImplementationChecks) {
  Json p = marlo_product();
  p["requires_real_data"] = false;
  p["implementation_status"] = "nonsense";
  p.erase("implementation_artifacts");
  // With requires_real_data false, the invalid implementation status and the missing artifacts
  // give nothing, even in delivery without a root.
  for (const char* mode : {"draft", "contract", "delivery"}) EXPECT_EQ(validate_product(p, mode), Errors{}) << mode;
}

TEST(ValidateProduct, EntriesFollowTheOrderOfTheValidators) {
  Json p = J(R"({"product_key": "", "source": "marlo", "contract_status": "verified",
                 "verification": {"attempted": true, "attempted_at": "t", "method": "m", "outcome": "failed"},
                 "technical_contract": {}, "blockers": [], "implementation_status": "done",
                 "session_id": "x"})");
  // Entries come rule by rule: key, verification, technical contract, implementation status, and
  // the credential scan last. The empty blockers list adds nothing.
  EXPECT_EQ(validate_product(p, "delivery"),
            (Errors{"products[0].product_key: 必须提供数据产品标识",
                    "products[0].verification.outcome: verified 只接受 success 或 zero_rows",
                    "products[0].technical_contract: verified 必须包含技术合同",
                    "products[0].implementation_status: 必须提供有效的数据层实现状态",
                    "products[0].session_id: 不得保存凭证或敏感身份字段"}));
}

}  // namespace
}  // namespace corvix::pactwise_testing
