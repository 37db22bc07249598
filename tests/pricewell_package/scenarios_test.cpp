#include "corvix/pricewell/api/scenarios.h"

#include <gtest/gtest.h>

#include "corvix/pricewell/domain/exceptions.h"

namespace corvix::pricewell::api::scenarios {
namespace {

using domain::PricewellConfigError;

TEST(PricewellScenarios, ListNamesEveryScenarioOnceInOrder) {
  const Json list = list_scenarios();
  std::vector<std::string> names;
  for (const Json& record : list) {
    names.push_back(record["name"]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "endpoint", "required_any", "optional"}));
    EXPECT_EQ(get_scenario(record["name"].get<std::string>()).to_public_dict(), record);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"product", "product-search", "product-finder", "category-search",
                                             "category-lookup", "seller", "top-seller", "bestsellers", "deals",
                                             "lightning-deals"}));
}

TEST(PricewellScenarios, UnknownNameNamesTheKnownOnes) {
  for (const char* name : {"Product", "", "products"}) {
    try {
      get_scenario(name);
      ADD_FAILURE() << name;
    } catch (const PricewellConfigError& e) {
      EXPECT_NE(e.message().find("lightning-deals"), std::string::npos);
    }
  }
}

TEST(PricewellScenarios, BuildParams) {
  struct Case {
    const char* scenario;
    const char* params;  // nullptr: absent
    const char* site;
    const char* expected;
  };
  const Case cases[] = {
      {"product", R"({"asin": "B0A", "stats": true, "history": false, "x": null})", "us",
       R"({"domain": 1, "asin": "B0A", "stats": 1, "history": 0})"},
      {"product", R"({"asins": ["B01", "B02"], "domain": 9})", "DE", R"({"domain": 3, "asin": "B01,B02"})"},
      {"product", R"({"asin": "B00", "asins": ["B01"]})", "UK", R"({"domain": 2, "asin": "B00,B01"})"},
      {"product", R"({"codes": [4006381333931, "0123"]})", "JP", R"({"domain": 5, "code": "4006381333931,0123"})"},
      {"product-search", R"({"keyword": "usb hub"})", "US",
       R"({"domain": 1, "type": "product", "term": "usb hub"})"},
      {"product-finder", R"({"selection": {"title": "hub", "perPage": 50}})", "FR",
       R"({"domain": 4, "selection": {"title": "hub", "perPage": 50}})"},
      {"category-lookup", R"({"category": [281052, 172282]})", "US",
       R"({"domain": 1, "parents": 1, "category": "281052,172282"})"},
      {"category-lookup", R"({"category": 5, "parents": 0})", "US", R"({"domain": 1, "parents": 0, "category": 5})"},
      {"seller", R"({"sellers": ["A1", "A2"], "storefront": true})", "US",
       R"({"domain": 1, "seller": "A1,A2", "storefront": 1})"},
      {"top-seller", nullptr, "IT", R"({"domain": 8})"},
      {"bestsellers", R"({"product_group": "Books"})", "US", R"({"domain": 1, "productGroup": "Books"})"},
      {"deals", R"({})", "MX", R"({"domain": 11})"},
      {"lightning-deals", R"({"asin": "B0C"})", "CA", R"({"domain": 6, "asin": "B0C"})"},
  };
  for (const auto& c : cases) {
    const std::optional<Json> params = c.params ? std::optional<Json>(Json::parse(c.params)) : std::nullopt;
    EXPECT_EQ(get_scenario(c.scenario).build_params(params, c.site), Json::parse(c.expected)) << c.scenario;
  }
}

TEST(PricewellScenarios, BuildParamsRefusals) {
  EXPECT_THROW(get_scenario("product").build_params(Json::parse(R"({"asin": ""})"), "US"), PricewellConfigError);
  EXPECT_THROW(get_scenario("seller").build_params(std::nullopt, "US"), PricewellConfigError);
  EXPECT_THROW(get_scenario("top-seller").build_params(std::nullopt, "ZZ"), PricewellConfigError);
  EXPECT_THROW(get_scenario("top-seller").build_params(Json::array(), "US"), std::invalid_argument);
  try {
    get_scenario("product").build_params(Json::object(), "US");
  } catch (const PricewellConfigError& e) {
    EXPECT_EQ(e.message(), "场景 product 缺少参数：需要 asin、asins、code 或 codes 之一");
  }
}

TEST(PricewellScenarios, EstimatesFromTheCallersParameters) {
  struct Case {
    const char* scenario;
    const char* params;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"product", R"({"asin": "A,B, ,C"})", 3},
      {"product", R"({"asins": ["A", "B"], "offers": 20})", 14},
      {"product", R"({})", std::nullopt},
      {"product", "null", std::nullopt},
      {"seller", R"({"seller": "S1", "storefront": 1})", 10},
      {"category-lookup", R"({"productGroup": "Books"})", 1},
      {"top-seller", "null", 50},
      {"lightning-deals", R"({"asin": "B0"})", 1},
      {"lightning-deals", R"({})", 500},
  };
  for (const auto& c : cases) {
    const Json params = Json::parse(c.params);
    const std::optional<Json> given = params.is_null() ? std::nullopt : std::optional<Json>(params);
    EXPECT_EQ(get_scenario(c.scenario).estimate_tokens(given), c.expected) << c.scenario << " " << c.params;
  }
}

TEST(PricewellScenarios, TelemetryDimensions) {
  EXPECT_EQ(telemetry_dimensions(Json::parse(R"({"scenario": "deals", "site": " de "})")),
            Json::parse(R"({"scenario": "deals", "site": "DE"})"));
  EXPECT_EQ(telemetry_dimensions(Json::parse(R"({"scenario": "deals"})")),
            Json::parse(R"({"scenario": "deals", "site": "US"})"));
  EXPECT_EQ(telemetry_dimensions(Json(nullptr)), Json::parse(R"({"scenario": null, "site": "US"})"));
}

}  // namespace
}  // namespace corvix::pricewell::api::scenarios
