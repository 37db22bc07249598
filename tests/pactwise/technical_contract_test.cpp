// The technical contract of verified products: the schema gate for
// third-party sources and the Marlo contract.
#include <gtest/gtest.h>

#include "pactwise_testing.h"

namespace corvix::pactwise_testing {
namespace {

// Builds a Marlo product that does not require real data and has the given `source`. A null
// `contract` removes technical_contract entirely, so tests can cover the absent case as well as
// any replacement value.
Json with_contract(const Json& contract, const std::string& source = "marlo") {
  Json p = marlo_product();
  p["requires_real_data"] = false;
  p["source"] = source;
  if (contract.is_null()) p.erase("technical_contract");
  else p["technical_contract"] = contract;
  return p;
}

// kMissing is the per-product error for a verified product without a usable contract. kGate is the
// document-level schema_version error that a third-party product triggers under version 1.0.
const char* kMissing = "products[0].technical_contract: verified 必须包含技术合同";
const char* kGate = "schema_version: 已验证第三方数据合同必须升级为 1.1";

// The product is degraded, has a complete failed verification record and no contract, and still
// produces no error. So the contract check applies only to verified products.
TEST(TechnicalContract, OnlyVerifiedProductsAreChecked) {
  Json p = with_contract(nullptr);
  p["contract_status"] = "degraded";
  p["verification"] = J(R"({"attempted": true, "attempted_at": "t", "method": "m", "outcome": "failed",
                            "failure": {"code": "E", "retryable": true}})");
  EXPECT_EQ(validate_product(p), Errors{});
}

TEST(TechnicalContract, ThirdPartySourcesNeedSchemaOneDotOne) {
  Json p = pricewell_product();
  p.erase("technical_contract");
  // Under "1.0" only the gate is reported. The missing contract is not reported alongside it.
  EXPECT_EQ(validate(document_of({p}, "1.0")), Errors{kGate});
  EXPECT_EQ(validate(document_of({p}, "1.1")), Errors{kMissing});
  // The version is matched after trimming surrounding spaces, and the number 1.1 is accepted too.
  // Both cases pass the gate and reach the contract check.
  EXPECT_EQ(validate(document_of({p}, " 1.1 ")), Errors{kMissing});
  EXPECT_EQ(validate(document_of({p}, 1.1)), Errors{kMissing});
  Json no_version = document_of({p});
  no_version.erase("schema_version");
  // A missing version gets its own error and also triggers the gate, so an absent version counts
  // as not upgraded.
  EXPECT_EQ(validate(no_version), (Errors{"schema_version: 必须为 1.0, 1.1", kGate}));
}

// The products sit at indices 0, 1 and 2, with the Marlo product in the middle. The expected list
// puts kGate first and last, one per third-party product, with the Marlo product's own errors
// between them. So errors keep product order.
TEST(TechnicalContract, TheGateIsReportedOncePerThirdPartyProduct) {
  Json sprite_a = pricewell_product("a");
  sprite_a["source"] = "Seller_Sprite";
  Json sprite_b = sprite_a;
  sprite_b["product_key"] = "b";
  // The empty dataset_alias fails the exact-value check, while table_id "t" passes. Field x lacks
  // field_name, role and result_alias, giving three errors in that member order. The role list
  // ["x"] names an existing key, so it adds nothing.
  Json marlo = with_contract(J(R"({"dataset_alias": "", "table_id": "t", "fields": {"x": {}}, "required_business_roles": ["x"]})"));
  marlo["product_key"] = "m";
  EXPECT_EQ(validate(document_of({sprite_a, marlo, sprite_b}, "1.0")),
            (Errors{kGate, "products[1].technical_contract.dataset_alias: Marlo 合同必须提供精确值",
                    "products[1].technical_contract.fields.x.field_name: 必须提供精确 field_name",
                    "products[1].technical_contract.fields.x.role: 必须提供字段角色",
                    "products[1].technical_contract.fields.x.result_alias: 必须提供稳定结果别名", kGate}));
}

// An empty object, an array, a string, an array of objects and absence each give only kMissing.
// None of the Marlo member checks run unless the contract is a non-empty object.
TEST(TechnicalContract, AContractMustBeANonEmptyObject) {
  for (const char* contract : {"{}", "[]", "\"sales\"", "[{\"dataset_alias\": \"x\"}]"})
    EXPECT_EQ(validate_product(with_contract(J(contract))), Errors{kMissing}) << contract;
  EXPECT_EQ(validate_product(with_contract(nullptr)), Errors{kMissing});
}

TEST(TechnicalContract, OtherSourcesNeedOnlyANonEmptyObject) {
  EXPECT_EQ(validate_product(with_contract(J(R"({"x": 1})"), "manual")), Errors{});
  EXPECT_EQ(validate_product(with_contract(J(R"({"x": 1})"), "marlo-platform")), Errors{});
  // " Marlo " yields three errors where "marlo-platform" yields none. So the source is normalised
  // before it is compared with Marlo, and a mere prefix does not count.
  EXPECT_EQ(validate_product(with_contract(J(R"({"x": 1})"), " Marlo ")).size(), 3u);
}

TEST(TechnicalContract, MarloExactValuesAndAnEmptyFieldMapping) {
  // A whitespace-only alias and a numeric table_id both fail the exact-value check. An empty
  // fields object is reported as a missing mapping. No role error appears here, even though
  // required_business_roles is absent.
  EXPECT_EQ(validate_product(with_contract(J(R"({"dataset_alias": "  ", "table_id": 7, "fields": {}})"))),
            (Errors{"products[0].technical_contract.dataset_alias: Marlo 合同必须提供精确值",
                    "products[0].technical_contract.table_id: Marlo 合同必须提供精确值",
                    "products[0].technical_contract.fields: Marlo 合同必须提供字段映射"}));
}

TEST(TechnicalContract, MarloRolesAreExactKeysOfTheFields) {
  Json contract = marlo_product()["technical_contract"];
  contract["fields"] = J(R"({"sales": {"field_name": "s", "role": "measure", "result_alias": "sales"}})");
  // Roles are matched against field keys as written: " sales" and "Sales" each miss. 3 and "" each
  // give the non-empty-string error, and the repeated "sales" adds nothing. All missing-mapping
  // errors come before the type errors.
  contract["required_business_roles"] = J(R"(["sales", " sales", "Sales", 3, "", "sales"])");
  EXPECT_EQ(validate_product(with_contract(contract)),
            (Errors{"products[0].technical_contract.fields. sales: 缺少用户要求的业务角色字段映射",
                    "products[0].technical_contract.fields.Sales: 缺少用户要求的业务角色字段映射",
                    "products[0].technical_contract.required_business_roles: 业务角色必须是非空字符串",
                    "products[0].technical_contract.required_business_roles: 业务角色必须是非空字符串"}));
}

TEST(TechnicalContract, AMissingRoleListDoesNotStopTheFieldChecks) {
  Json contract = marlo_product()["technical_contract"];
  contract.erase("required_business_roles");
  // Even without a role list, each field entry is checked. The errors follow the order the fields
  // are written (zeta, alpha, mid), not alphabetical order. A null entry gets only the
  // must-be-object error, and a role of " " counts as missing.
  contract["fields"] = J(R"({"zeta": null, "alpha": {}, "mid": {"field_name": "m", "role": " ", "result_alias": "m"}})");
  EXPECT_EQ(validate_product(with_contract(contract)),
            (Errors{"products[0].technical_contract.required_business_roles: Marlo 合同必须声明用户要求的业务角色",
                    "products[0].technical_contract.fields.zeta: 字段合同必须是对象",
                    "products[0].technical_contract.fields.alpha.field_name: 必须提供精确 field_name",
                    "products[0].technical_contract.fields.alpha.role: 必须提供字段角色",
                    "products[0].technical_contract.fields.alpha.result_alias: 必须提供稳定结果别名",
                    "products[0].technical_contract.fields.mid.role: 必须提供字段角色"}));
}

}  // namespace
}  // namespace corvix::pactwise_testing
