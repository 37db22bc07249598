// The scan for credentials and raw payloads in a product.
#include <gtest/gtest.h>

#include "pactwise_testing.h"

namespace corvix::pactwise_testing {
namespace {

// Entry text for credential or identity names.
const char* kCredential = "不得保存凭证或敏感身份字段";
// Entry text for result payloads or temporary download links.
const char* kPayload = "不得保存真实结果载荷或临时下载地址";

Errors scan(const std::string& key) {
  Json p = marlo_product();
  // Adds one top-level key with a plain string value to an otherwise valid product.
  p[key] = "value";
  return validate_product(p);
}

TEST(ForbiddenContent, KeyNamesAreNormalisedThenMatched) {
  struct Case {
    std::string key;
    const char* message;  // nullptr: no entry
  };
  // Case is ignored and hyphens match underscores, and a name part anywhere in a key counts
  // ("tokens", "refresh_token_ttl"); camel case is not split, so apiKey and sessionid pass, and
  // rows_count, raw and " rows" are not flagged.
  const Case cases[] = {
      {"Api-Key", kCredential},   {"x-api-key", kCredential},     {"ACCESS_TOKEN", kCredential},
      {"session-id", kCredential}, {"tokens", kCredential},        {"refresh_token_ttl", kCredential},
      {"Set-Cookie", kCredential}, {"JWT", kCredential},           {"client_secret", kCredential},
      {"Authorization", kCredential}, {"token_rows", kCredential}, {"apiKey", nullptr},
      {"sessionid", nullptr},     {"auth", nullptr},              {" token", kCredential},
      {"Rows", kPayload},         {"sample-rows", kPayload},      {"DOWNLOAD-URL", kPayload},
      {"rows_count", nullptr},    {"raw", nullptr},               {" rows", nullptr},
      {"\u212Aey", nullptr},
  };
  for (const auto& c : cases) {
    // The entry path uses the key as written, not its normalised form.
    const Errors expected = c.message ? Errors{"products[0]." + c.key + ": " + c.message} : Errors{};
    EXPECT_EQ(scan(c.key), expected) << c.key;
  }
}

TEST(ForbiddenContent, NestedKeysInArraysInDocumentOrder) {
  Json p = marlo_product();
  p["verification"]["samples"] = J(R"([{"password": "x"}, {"result_rows": []}])");
  // Keys inside array elements are found, with indices in the path, in element order.
  EXPECT_EQ(validate_product(p), (Errors{"products[0].verification.samples[0].password: " + std::string(kCredential),
                                         "products[0].verification.samples[1].result_rows: " + std::string(kPayload)}));
}

// A flagged key still has its value scanned, so one subtree can yield several entries, and a null
// value does not stop a key from being flagged.
TEST(ForbiddenContent, AFlaggedKeyIsStillScannedInside) {
  Json p = marlo_product();
  p["token"] = J(R"({"rows": [[{"jwt": 1}]], "a": {"b": [{}, {"Cookie": null}]}})");
  p["z"] = J(R"({"export_url": "https://x"})");
  EXPECT_EQ(validate_product(p), (Errors{"products[0].token: " + std::string(kCredential),
                                         "products[0].token.rows: " + std::string(kPayload),
                                         "products[0].token.rows[0][0].jwt: " + std::string(kCredential),
                                         "products[0].token.a.b[1].Cookie: " + std::string(kCredential),
                                         "products[0].z.export_url: " + std::string(kPayload)}));
}

TEST(ForbiddenContent, ValuesAreNeverInspected) {
  Json p = marlo_product();
  // Only key names are matched; strings inside values, even ones equal to a forbidden name, never
  // are.
  p["notes"] = J(R"(["token", "rows", {"x": "password"}])");
  EXPECT_EQ(validate_product(p), Errors{});
}

TEST(ForbiddenContent, ProductsWithAnInvalidStatusAreNotScanned) {
  Json p = marlo_product();
  p["contract_status"] = "unknown";
  p["password"] = "x";
  // An invalid status ends that product's checks, so the password key gives no entry.
  EXPECT_EQ(validate_product(p), Errors{"products[0].contract_status: 合同状态无效"});
}

}  // namespace
}  // namespace corvix::pactwise_testing
