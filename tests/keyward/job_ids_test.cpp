/*
 * Checks how a job id is built: "Pricewell-", a scenario label, the site, an optional target taken
 * from the params, a local-time stamp and six random hex digits. Further tests cover the pieces
 * behind it: cleaning a value into a file-name part, camel-casing scenario names, and normalizing
 * the export format. Time-zone cases set TZ through a scoped guard, so local time follows each
 * zone in turn.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "corvix/pricewell/services/keyward.h"
#include "corvix/support/regex.h"
#include "testing/fixtures.h"

namespace corvix::pricewell::services::keyward {
namespace {

using corvix::testing::ScopedEnv;
using domain::PricewellConfigError;

// TZ for the test's lifetime, applied to the C library at once.
class ScopedTimeZone {
 public:
  // tzset makes the C library reread TZ now, so the next local-time conversion uses the new zone.
  explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  ScopedEnv env_;
};

// 2026-03-01T16:30:05Z.
const std::chrono::system_clock::time_point kInstant{std::chrono::seconds{1'772'382'605}};

// With null params the request keeps its default params, which is the "absent" case in the tables
// below.
PricewellScenarioRequest request_for(const char* scenario, const char* params) {
  PricewellScenarioRequest request{.scenario = scenario};
  if (params) request.params = Json::parse(params);
  return request;
}

// From the same instant, UTC gives 16:30:05. Shanghai adds 8 hours, crossing into the next day at
// 00:30:05. New York subtracts 5 hours, because early March is before its daylight saving time.
TEST(JobIds, PatternInLocalTime) {
  struct Case {
    const char* zone;
    const char* stamp;
  };
  const Case zones[] = {{"UTC", "20260301-163005"}, {"Asia/Shanghai", "20260302-003005"},
                        {"America/New_York", "20260301-113005"}};
  const support::Regex pattern("^Pricewell-Deals-US-(\\d{8}-\\d{6})-([0-9a-f]{6})$");
  for (const auto& z : zones) {
    ScopedTimeZone tz(z.zone);
    const std::string id = _build_job_id(request_for("deals", nullptr), "US", kInstant);
    const auto match = pattern.full_match(id);
    ASSERT_TRUE(match) << id;
    EXPECT_EQ(match->group(1), z.stamp) << z.zone;
  }
  // The random part differs between ids of one second.
  EXPECT_NE(_build_job_id(request_for("deals", nullptr), "US", kInstant),
            _build_job_id(request_for("deals", nullptr), "US", kInstant));
  const support::Regex now_pattern("^Pricewell-Product-DE-B01-\\d{8}-\\d{6}-[0-9a-f]{6}$");
  // With no instant passed, the current time is used, so only the shape of the id is checked.
  EXPECT_TRUE(now_pattern.full_match(_build_job_id(request_for("product", R"({"asin": "B01"})"), "DE")));
}

TEST(JobIds, TargetsAndLabels) {
  struct Case {
    const char* scenario;
    const char* params;  // nullptr: absent
    const char* site;
    const char* head;    // the id without its time and random parts
  };
  const Case cases[] = {
      {"deals", R"({"asin": "ignored"})", "US", "Pricewell-Deals-US"},
      {"product", R"({"asin": "", "asins": ["B01", "B02"]})", "US", "Pricewell-Product-US-B01"},
      {"product", R"({"asins": [], "code": "4006 381333"})", "US", "Pricewell-Product-US-4006-381333"},
      {"product", R"({})", "US", "Pricewell-Product-US"},
      {"product", R"({"codes": ["", "x"]})", "US", "Pricewell-Product-US"},
      {"product-search", R"({"term": "usb hub", "category": "x"})", "US", "Pricewell-ProductSearch-US-usb-hub"},
      {"category-search", R"({"keyword": "Books & More"})", "GB", "Pricewell-CategorySearch-GB-Books-More"},
      {"bestsellers", R"({"category": 281052})", "US", "Pricewell-BestSellers-US-281052"},
      {"category-lookup", R"({"category": 0, "productGroup": "Toys"})", "US", "Pricewell-CategoryLookup-US-Toys"},
      {"seller", R"({"sellers": ["A1B2", "C3"]})", "US", "Pricewell-Seller-US-A1B2"},
      {"lightning-deals", R"({"asin": "B0X"})", "US", "Pricewell-LightningDeals-US-B0X"},
      {"top-seller", R"({"seller": "S"})", "US", "Pricewell-TopSeller-US"},
      {"product-finder", nullptr, "US", "Pricewell-ProductFinder-US"},
      {"my_custom-SCENARIO x2", nullptr, "US", "Pricewell-MyCustomScenarioX2-US"},
      {"bestsellers", R"({"category": "../../etc/passwd"})", "US", "Pricewell-BestSellers-US-etc-passwd"},
      {"deals", nullptr, "中国", "Pricewell-Deals-"},
  };
  // The last 23 characters are "-", an 8-digit date, "-", a 6-digit time, "-" and 6 hex digits
  // (1+8+1+6+1+6). What remains is the head. Every head must also pass the file-name check.
  for (const auto& c : cases) {
    const std::string id = _build_job_id(request_for(c.scenario, c.params), c.site, kInstant);
    ASSERT_GT(id.size(), 23u);
    EXPECT_EQ(id.substr(0, id.size() - 23), c.head) << id;
    EXPECT_NO_THROW(_require_job_id_file_name(id)) << id;
  }
  // Params that are an array, or a label source that is not an object, throw invalid_argument. A
  // null label source gives an empty target instead.
  EXPECT_THROW(_build_job_id(request_for("product", R"(["B01"])"), "US"), std::invalid_argument);
  EXPECT_THROW(_build_target_label("product", Json("B01")), std::invalid_argument);
  EXPECT_EQ(_build_target_label("product", Json(nullptr)), "");
}

TEST(JobIds, SanitizeFilenamePart) {
  struct Case {
    Json value;
    std::string expected;
  };
  // Non-ASCII text is dropped, and runs of other non-alphanumerics collapse into one hyphen that
  // is trimmed at the ends. Truncation to 64 bytes happens after this, so 63 q's plus "-zz" keeps
  // a trailing hyphen. -7 loses its sign as a trimmed separator, 1.5 becomes "1-5", true becomes
  // "True", and array items are joined with hyphens.
  const Case cases[] = {
      {Json(nullptr), ""},
      {Json("  usb, hub!  "), "usb-hub"},
      {Json("--a---b--"), "a-b"},
      {Json("价格"), ""},
      {Json(" \t "), ""},
      {Json(std::string(100, 'q')), std::string(64, 'q')},
      {Json(std::string(63, 'q') + "-zz"), std::string(63, 'q') + "-"},
      {Json(42), "42"},
      {Json(-7), "7"},
      {Json(1.5), "1-5"},
      {Json(true), "True"},
      {Json::array({"a", 1}), "a-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(_sanitize_filename_part(c.value), c.expected) << c.value.dump();
}

// Words split on "_" and "-", each word is capitalized and lowercased after its first letter, and
// digits stay as they are. Only exactly "bestsellers" maps to "BestSellers", so "Bestsellers"
// falls back to plain camel case.
TEST(JobIds, CamelCaseAndLabels) {
  EXPECT_EQ(_camel_case("one_two-three"), "OneTwoThree");
  EXPECT_EQ(_camel_case("LOUD-word"), "LoudWord");
  EXPECT_EQ(_camel_case("v2beta_x9"), "V2betaX9");
  EXPECT_EQ(_camel_case("--__--"), "");
  EXPECT_EQ(_scenario_label("bestsellers"), "BestSellers");
  EXPECT_EQ(_scenario_label("Bestsellers"), "Bestsellers");
  EXPECT_EQ(_scenario_label("lightning-deals"), "LightningDeals");
}

// Input is trimmed and case-insensitive. Blank input and "xls" both mean xlsx. Any other value
// throws a config error whose message quotes the input untrimmed, as " CSV " shows.
TEST(JobIds, ExportFormats) {
  for (const char* xlsx : {"xlsx", "XLS", " Xlsx ", "", "  ", "xls"}) EXPECT_EQ(_normalize_export_format(xlsx), "xlsx");
  for (const char* json : {"json", "JSON", "\tJson\n"}) EXPECT_EQ(_normalize_export_format(json), "json");
  for (const char* bad : {"csv", " CSV ", "xlsxx", "json5"}) {
    try {
      _normalize_export_format(bad);
      ADD_FAILURE() << bad;
    } catch (const PricewellConfigError& e) {
      EXPECT_EQ(e.message(), std::string("不支持的导出格式：") + bad + "。Pricewell 当前支持 xls/xlsx/json 导出。");
      EXPECT_EQ(e.code(), "PRICEWELL_CONFIG_ERROR");
    }
  }
}

}  // namespace
}  // namespace corvix::pricewell::services::keyward
