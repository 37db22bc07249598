// The document as a whole: mode, root, schema version, products, duplicates.
#include <gtest/gtest.h>

#include "pactwise_testing.h"

namespace corvix::pactwise_testing {
namespace {

// The entry for an unknown mode, which is then the only entry.
const Errors kBadMode = {"mode: 必须为 contract, delivery, draft"};
// The entry for a non-object root, which is then the only entry.
const Errors kBadRoot = {"root: 数据合同根节点必须是对象"};

TEST(ValidateDocument, ModeIsTrimmedAndLowerCased) {
  // In delivery mode without a root the valid product still needs one.
  EXPECT_EQ(validate(document_of({marlo_product()}), " Delivery "),
            Errors{"products[0]: delivery 校验必须提供项目根目录"});
  // Trimming also removes ideographic and non-breaking spaces.
  EXPECT_EQ(validate(document_of({marlo_product()}), "\u3000DRAFT\u00a0"), Errors{});
  EXPECT_EQ(validate(document_of({marlo_product()}), "contract"), Errors{});
}

TEST(ValidateDocument, AnUnknownModeEndsValidationWhateverTheDocument) {
  for (const std::string mode : {"", "strict", "deliver", "delivery-", "контракт"}) {
    EXPECT_EQ(validate(document_of({marlo_product()}), mode), kBadMode) << mode;
    // The mode is checked before the root, so even an array document gets only the mode entry.
    EXPECT_EQ(validate(J("[1, 2]"), mode), kBadMode) << mode;
  }
  // The default mode is delivery.
  EXPECT_EQ(app::services::pactwise::validate_document(document_of({marlo_product()})),
            Errors{"products[0]: delivery 校验必须提供项目根目录"});
}

TEST(ValidateDocument, ARootThatIsNotAnObjectIsOneEntry) {
  // Arrays, strings, numbers, null and booleans as the root all stop at that one entry.
  for (const char* text : {"[]", "[{\"products\": []}]", "\"doc\"", "3", "null", "true"})
    EXPECT_EQ(validate(J(text)), kBadRoot) << text;
}

TEST(ValidateDocument, TheEmptyObject) {
  // The version entry comes before the products entry.
  EXPECT_EQ(validate(J("{}")), (Errors{"schema_version: 必须为 1.0, 1.1", "products: 必须包含至少一个数据产品"}));
}

TEST(ValidateDocument, SchemaVersionIsTheNormalisedText) {
  // Strings are trimmed, and the numbers 1.1 and 1.0 are accepted like their text.
  const Json accepted[] = {"1.1", " 1.1 ", "\u30001.0\u00a0", 1.1, 1.0, "1.0"};
  for (const Json& v : accepted) EXPECT_EQ(validate(document_of({marlo_product()}, v)), Errors{}) << v.dump();
  // Only an exact text match passes: "1.10", the integer 1 and 1.1 plus a tiny fraction are all
  // refused.
  const Json refused[] = {"1.2", "1", 1, true, nullptr, "", Json::array({"1.1"}), "1.10", 11e-1 + 1e-15};
  for (const Json& v : refused)
    EXPECT_EQ(validate(document_of({marlo_product()}, v)), Errors{"schema_version: 必须为 1.0, 1.1"}) << v.dump();
  Json missing = document_of({marlo_product()});
  missing.erase("schema_version");
  EXPECT_EQ(validate(missing), Errors{"schema_version: 必须为 1.0, 1.1"});
}

TEST(ValidateDocument, ProductsMustBeANonEmptyArray) {
  for (const char* products : {"{}", "{\"a\": {}}", "null", "[]", "\"orders\"", "1"}) {
    Json doc = J(R"({"schema_version": "9", "products": )" + std::string(products) + "}");
    // Products must be a non-empty array; objects, null, strings and numbers fail like an empty
    // array, and the version is checked on its own beside them.
    EXPECT_EQ(validate(doc), (Errors{"schema_version: 必须为 1.0, 1.1", "products: 必须包含至少一个数据产品"}))
        << products;
  }
}

TEST(ValidateDocument, LaterProductsWithTheSameTrimmedKeyAreDuplicates) {
  Json second = marlo_product(" a ");
  second["contract_status"] = "done";  // an invalid status still takes part
  const Errors errors = validate(document_of({marlo_product("a"), second, marlo_product("a\u3000"),
                                              marlo_product("A"), marlo_product("\u00a0A")}));
  // The first holder of a key is never flagged; only later ones are.
  EXPECT_EQ(errors, (Errors{"products[1].contract_status: 合同状态无效",
                            "products[1].product_key: 数据产品标识重复",
                            "products[2].product_key: 数据产品标识重复",
                            "products[4].product_key: 数据产品标识重复"}));
}

TEST(ValidateDocument, NonObjectProductsTakeNoPartInTheDuplicateRule) {
  EXPECT_EQ(validate(document_of({5, nullptr})),
            (Errors{"products[0]: 数据产品必须是对象", "products[1]: 数据产品必须是对象"}));
  Json keyless = marlo_product();
  keyless["product_key"] = "   ";
  EXPECT_EQ(validate(document_of({keyless, keyless})),
            (Errors{"products[0].product_key: 必须提供数据产品标识", "products[1].product_key: 必须提供数据产品标识"}));
}

TEST(ValidateDocument, OtherTopLevelKeysAreNeitherCheckedNorScanned) {
  Json doc = document_of({marlo_product()});
  doc["api_token"] = "secret";
  doc["rows"] = Json::array({1, 2});
  doc["meta"] = {{"password", "x"}};
  // Only products are scanned, so credential-like names elsewhere in the document add nothing.
  EXPECT_EQ(validate(doc), Errors{});
}

TEST(ValidateDocument, EntriesOfEachProductComeBeforeItsDuplicateEntry) {
  Json first = marlo_product("k");
  Json second = marlo_product("k");
  second["source"] = nullptr;
  EXPECT_EQ(validate(document_of({first, second})),
            (Errors{"products[1].source: 必须提供数据来源", "products[1].product_key: 数据产品标识重复"}));
}

}  // namespace
}  // namespace corvix::pactwise_testing
