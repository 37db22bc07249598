// Third-party technical contracts and the structure evidence.
#include <gtest/gtest.h>

#include "../../src/corvix/app/services/pactwise/validators.h"
#include "pactwise_testing.h"

namespace corvix::pactwise_testing {
namespace {

namespace pw = app::services::pactwise;

// Error-path prefixes for the first product's contract and for its verification's shape evidence.
const std::string kC = "products[0].technical_contract";
const std::string kEv = "products[0].verification.shape_evidence";

TEST(ThirdPartyContract, TheValidProductPasses) {
  EXPECT_EQ(validate_product(pricewell_product()), Errors{});
  Json sprite = pricewell_product();
  sprite["source"] = "seller_sprite";
  // As seller_sprite, the product must also declare columns_path, which is set here so that it
  // stays valid.
  sprite["technical_contract"]["response_shape"]["columns_path"] = "data.columns";
  EXPECT_EQ(validate_product(sprite), Errors{});
}

TEST(ThirdPartyContract, AMinimalContractWithoutEvidence) {
  Json p = pricewell_product();
  // The contract has only scenario, site and result_format, and the verification is removed.
  // Errors appear in the order: verification object, response_shape, shape evidence, fields,
  // roles, projection_policy. The evidence error is still raised when the verification object is
  // absent.
  p["technical_contract"] = J(R"({"scenario": "s", "site": "US", "result_format": "json"})");
  p.erase("verification");
  p["contract_status"] = "verified";
  EXPECT_EQ(validate_product(p),
            (Errors{"products[0]: 缺少 verification 对象", kC + ".response_shape: 第三方合同必须声明响应结构",
                    kEv + ": 已验证第三方合同必须提供脱敏结构证据", kC + ".fields: 第三方合同必须提供字段映射",
                    kC + ".required_business_roles: 第三方合同必须声明用户要求的业务角色",
                    kC + ".projection_policy: 第三方合同必须声明投影校验策略"}));
}

TEST(ThirdPartyContract, ExactValuesAndResultFormat) {
  // result_format must be exactly the string "json": upper case, a leading space, null and a
  // number all fail. The blank site fails on its own, and each case gives the site error and then
  // the format error.
  for (const Json& format : {Json("JSON"), Json(" json"), Json(nullptr), Json(1)}) {
    Json p = pricewell_product();
    p["technical_contract"]["result_format"] = format;
    p["technical_contract"]["site"] = " ";
    EXPECT_EQ(validate_product(p), (Errors{kC + ".site: 第三方合同必须提供精确值",
                                           kC + ".result_format: 第三方合同必须使用 json 结果"}));
  }
}

TEST(ThirdPartyContract, SourceFieldsMustHaveBeenObserved) {
  Json p = pricewell_product();
  // The contract's source_field and the observed names are compared after trimming, so " asin "
  // matches "  asin" and no error results.
  p["technical_contract"]["fields"]["asin"]["source_field"] = " asin ";
  p["verification"]["shape_evidence"]["observed_fields"] = J(R"(["  asin"])");
  EXPECT_EQ(validate_product(p), Errors{});
  p["verification"].erase("shape_evidence");
  // Without shape_evidence no names count as observed. The unmatched source_field is therefore
  // reported after the missing-evidence error.
  EXPECT_EQ(validate_product(p), (Errors{kEv + ": 已验证第三方合同必须提供脱敏结构证据",
                                         kC + ".fields.asin.source_field: 字段未出现在 shape_evidence.observed_fields"}));
}

TEST(ThirdPartyContract, TypesAreExactMembersOfTheirSets) {
  for (const char* type : {"\"String\"", "3", "[\"string\"]", "{\"type\": \"string\"}", "null"}) {
    Json p = pricewell_product();
    p["technical_contract"]["fields"]["asin"]["data_type"] = J(type);
    // record_type is set to the same array in both the contract and the evidence. It is refused as
    // a type, but no mismatch error appears because the two values are equal. data_type must
    // exactly match a supported string, so "String" fails.
    p["technical_contract"]["response_shape"]["record_type"] = J(R"(["object"])");
    p["verification"]["shape_evidence"]["record_type"] = J(R"(["object"])");
    EXPECT_EQ(validate_product(p), (Errors{kC + ".response_shape.record_type: 记录类型必须为 object 或 array",
                                           kC + ".fields.asin.data_type: 字段类型不受支持"}))
        << type;
  }
}

TEST(ThirdPartyContract, ColumnsPathOnlyForSellerSprite) {
  Json p = pricewell_product();
  EXPECT_EQ(validate_product(p), Errors{});
  // The source is compared without regard to case. "SELLER_SPRITE" requires columns_path, while
  // the default pricewell product does not.
  p["source"] = "SELLER_SPRITE";
  EXPECT_EQ(validate_product(p),
            Errors{kC + ".response_shape.columns_path: SellerSprite columns + rows 合同必须提供 columns_path"});
}

TEST(ThirdPartyContract, EvidenceIsComparedWithTheContractByJsonValue) {
  Json p = pricewell_product();
  p["technical_contract"].erase("response_shape");
  p["verification"]["shape_evidence"] = J(R"({"observed_fields": ["asin"]})");
  // With response_shape removed and evidence holding only observed_fields, the only error is the
  // missing shape. Evidence members left out are not compared.
  EXPECT_EQ(validate_product(p), Errors{kC + ".response_shape: 第三方合同必须声明响应结构"});
  p["verification"]["shape_evidence"]["records_path"] = "data";
  p["verification"]["shape_evidence"]["record_type"] = nullptr;  // null matches a missing value
  // records_path "data" differs from the contract's absent value, so it is reported.
  EXPECT_EQ(validate_product(p), (Errors{kC + ".response_shape: 第三方合同必须声明响应结构",
                                         kEv + ".records_path: 结构证据记录路径必须与技术合同一致"}));

  struct Case {
    const char* contract;
    const char* evidence;
    bool equal;
  };
  // The cases show the following. Strings compare exactly. 1 equals 1.0. A large integer does not
  // equal a nearby double that it cannot be represented as. true is not 1, and -1 does not equal
  // the largest unsigned 64-bit value. Arrays compare in order, while object keys compare
  // regardless of order. An extra object key makes two objects unequal.
  const Case cases[] = {
      {"\"data\"", "\"data \"", false}, {"\"data\"", "\"Data\"", false}, {"1", "1.0", true},
      {"9007199254740993", "9007199254740992.0", false}, {"true", "1", false}, {"null", "null", true},
      {"[1, [\"a\"]]", "[1.0, [\"a\"]]", true}, {"{\"a\": 1, \"b\": [2]}", "{\"b\": [2], \"a\": 1}", true},
      {"{\"a\": 1}", "{\"a\": 1, \"b\": 2}", false}, {"[1, 2]", "[2, 1]", false}, {"-1", "18446744073709551615", false},
  };
  for (const auto& c : cases) {
    // Each pair is checked in both directions, so the comparison must be symmetric.
    EXPECT_EQ(pw::json_values_equal(J(c.contract), J(c.evidence)), c.equal) << c.contract << " " << c.evidence;
    EXPECT_EQ(pw::json_values_equal(J(c.evidence), J(c.contract)), c.equal) << c.evidence << " " << c.contract;
  }
}

TEST(ThirdPartyContract, ObservedFieldNames) {
  Json p = pricewell_product();
  Errors errors;
  p["verification"]["shape_evidence"]["observed_fields"] = J(R"(["a", "", 5, " asin\u3000"])");
  EXPECT_EQ(pw::_validate_third_party_shape(p, p["technical_contract"], "products[0]", "pricewell", errors),
            (std::set<std::string>{"a", "asin"}));
  EXPECT_EQ(errors, (Errors{kEv + ".observed_fields: 已观察字段名必须是非空字符串",
                            kEv + ".observed_fields: 已观察字段名必须是非空字符串"}));
  // An empty list, a lone string and null each return an empty set with the single must-record
  // error, instead of one error per entry.
  for (const char* fields : {"[]", "\"a\"", "null"}) {
    errors.clear();
    p["verification"]["shape_evidence"]["observed_fields"] = J(fields);
    EXPECT_TRUE(pw::_validate_third_party_shape(p, p["technical_contract"], "products[0]", "pricewell", errors).empty());
    EXPECT_EQ(errors, Errors{kEv + ".observed_fields: 结构证据必须记录已观察字段名"});
  }
}

TEST(ThirdPartyContract, MissingFieldsStillChecksEveryRole) {
  Json p = pricewell_product();
  p["technical_contract"].erase("fields");
  // With the fields removed, every required role is still checked, so asin is reported as unmapped
  // in addition to the missing mapping.
  EXPECT_EQ(validate_product(p), (Errors{kC + ".fields: 第三方合同必须提供字段映射",
                                         kC + ".fields.asin: 缺少用户要求的业务角色字段映射"}));
}

TEST(ThirdPartyContract, AFieldContractCanYieldFiveEntries) {
  Json p = pricewell_product();
  // Entry asin gets four errors: no source_path, no result_field, an unsupported "text" type, and
  // an unobserved "sku". zz gets the must-be-object error, and aa lacks source_field. Entries are
  // reported in written order: asin, zz, aa.
  p["technical_contract"]["fields"]["asin"] = J(R"({"source_field": "sku", "data_type": "text"})");
  p["technical_contract"]["fields"]["zz"] = 5;
  p["technical_contract"]["fields"]["aa"] = J(R"({"source_path": "p", "result_field": "r", "data_type": "number"})");
  EXPECT_EQ(validate_product(p),
            (Errors{kC + ".fields.asin.source_path: 必须提供精确第三方字段映射",
                    kC + ".fields.asin.result_field: 必须提供精确第三方字段映射",
                    kC + ".fields.asin.data_type: 字段类型不受支持",
                    kC + ".fields.asin.source_field: 字段未出现在 shape_evidence.observed_fields",
                    kC + ".fields.zz: 字段合同必须是对象",
                    kC + ".fields.aa.source_field: 必须提供精确第三方字段映射"}));
}

TEST(ThirdPartyContract, ProjectionPolicy) {
  const std::string before = kC + ".projection_policy.validate_before_snapshot: 保存快照前必须校验投影";
  const std::string mismatch = kC + ".projection_policy.on_schema_mismatch: 结构漂移必须降级并保留最后有效快照";
  struct Case {
    const char* policy;
    Errors expected;
  };
  // validate_before_snapshot must be boolean true, so 1 and "true" fail. on_schema_mismatch must
  // be the exact lower-case string. A non-object policy gives one whole-policy error instead of
  // the two member errors.
  const Case cases[] = {
      {"{}", {before, mismatch}},
      {R"({"validate_before_snapshot": 1, "on_schema_mismatch": "degraded_preserve_snapshot"})", {before}},
      {R"({"validate_before_snapshot": "true", "on_schema_mismatch": "degraded_preserve_snapshot"})", {before}},
      {R"({"validate_before_snapshot": true, "on_schema_mismatch": "DEGRADED_PRESERVE_SNAPSHOT"})", {mismatch}},
      {"[]", {kC + ".projection_policy: 第三方合同必须声明投影校验策略"}},
  };
  for (const auto& c : cases) {
    Json p = pricewell_product();
    p["technical_contract"]["projection_policy"] = J(c.policy);
    EXPECT_EQ(validate_product(p), c.expected) << c.policy;
  }
}

}  // namespace
}  // namespace corvix::pactwise_testing
