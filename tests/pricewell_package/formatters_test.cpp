/*
 * Checks the Pricewell time conversion and the formatters that turn API items into export tables,
 * each made of a primary row list and named extra sheets. Times arrive as Pricewell minutes and
 * leave as ISO text, prices arrive in cents and leave in currency units, and items that are not
 * objects still yield a minimal row. The last test runs each formatter twice over the same mixed
 * items, once reading them and once taking them by rvalue, and requires the same tables both ways
 * with every taken item left null.
 */
#include "corvix/pricewell/formatters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvix/pricewell/time.h"

namespace corvix::pricewell {
namespace {

using Json = ::corvix::support::Json;
using formatters::FormatOptions;

// 2024-03-01T08:15:00Z in Pricewell minutes.
constexpr std::int64_t kMarchFirst = 6'924'015;

TEST(PricewellTime, MinutesToIso) {
  // Minute 1 is one minute past the start the minutes count from.
  EXPECT_EQ(time::pricewell_minutes_to_iso(1), "2011-01-01T00:01:00+00:00");
  EXPECT_EQ(time::pricewell_minutes_to_iso(kMarchFirst), "2024-03-01T08:15:00+00:00");
  // The largest minute that still converts; zero, negatives and anything beyond it give nullopt.
  EXPECT_EQ(time::pricewell_minutes_to_iso(4'201'807'679), "9999-12-31T23:59:00+00:00");
  for (std::int64_t never : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4'201'807'680}, INT64_MAX})
    EXPECT_EQ(time::pricewell_minutes_to_iso(never), std::nullopt) << never;
}

TEST(PricewellTime, ConversionsFollowTheirSourceMember) {
  // Only an in-range integer lastUpdate gains a lastUpdateIso, replacing a stale one; -1, strings,
  // fractions, values beyond the range and nested members gain nothing, and scalars pass through
  // unchanged.
  const Json rows = Json::parse(R"([
    {"asin": "A", "lastUpdate": 6924015, "title": "t", "trackingSince": -1},
    {"lastUpdateIso": "stale", "lastUpdate": 6924015},
    {"lastUpdate": "6924015", "listedSince": 1.5, "lastSeen": 18446744073709551615},
    "B0SCALAR",
    {"nested": {"lastUpdate": 6924015}}
  ])");
  const Json expected = Json::parse(R"([
    {"asin": "A", "lastUpdate": 6924015, "lastUpdateIso": "2024-03-01T08:15:00+00:00", "title": "t",
     "trackingSince": -1},
    {"lastUpdate": 6924015, "lastUpdateIso": "2024-03-01T08:15:00+00:00"},
    {"lastUpdate": "6924015", "listedSince": 1.5, "lastSeen": 18446744073709551615},
    "B0SCALAR",
    {"nested": {"lastUpdate": 6924015}}
  ])");
  EXPECT_EQ(time::add_pricewell_time_conversions(rows), expected);
  // An object where an array is expected is refused.
  EXPECT_THROW(time::add_pricewell_time_conversions(Json::object()), std::invalid_argument);
}

TEST(PricewellFormatters, ProductRowsPricesTimesAndOffers) {
  const Json rows = Json::parse(R"([
    {"asin": "B01", "title": "Hub", "brand": "Acme", "categoryTree": [{"catId": 1, "name": "Electronics"},
     {"catId": 2, "name": "Hubs"}], "eanList": ["400", "401"], "stats": {"current": [1999, -1, 1500, 42],
     "buyBoxPrice": 2099}, "lastUpdate": 6924015,
     "offers": [{"offerId": 3, "sellerId": "S1", "isFBA": true, "offerCSV": [6887000, 1899, 0, 6887600, 1799, 499],
                 "lastSeen": 6924015}, "junk"]},
    "B02"
  ])");
  // true asks for the offers sheet; the false call at the end yields no extra sheets.
  const auto out = formatters::format_product_export(rows, FormatOptions{.site = "US", .domain_id = 1}, true);
  ASSERT_TRUE(out.products);
  ASSERT_EQ(out.products->size(), 2u);
  const Json& first = (*out.products)[0];
  EXPECT_EQ(first["asin"], "B01");
  EXPECT_EQ(first["site"], "US");
  EXPECT_EQ(first["domain_id"], 1);
  EXPECT_EQ(first["category_path"], "Electronics > Hubs");
  EXPECT_EQ(first["ean_list"], "400,401");
  // Prices are in cents: 1999 becomes 19.99 and -1 becomes null, while current index 3 is the
  // sales rank, kept as is.
  EXPECT_EQ(first["amazon_price"], 19.99);
  EXPECT_TRUE(first["new_price"].is_null());
  EXPECT_EQ(first["sales_rank"], 42);
  EXPECT_EQ(first["buy_box_price"], 20.99);
  EXPECT_EQ(first["last_update"], "2024-03-01T08:15:00+00:00");
  // A bare string item becomes a row with only asin and the site fields.
  EXPECT_EQ((*out.products)[1], Json::parse(R"({"asin": "B02", "site": "US", "domain_id": 1})"));
  const Json offers = out.extra_sheets()["offers"];
  // The "junk" string among the offers is skipped.
  ASSERT_EQ(offers.size(), 1u);
  // offerCSV is read as triples of time, price and shipping, and the last triple gives 1799 and
  // 499 cents.
  EXPECT_EQ(offers[0]["price"], 17.99);
  EXPECT_EQ(offers[0]["shipping"], 4.99);
  EXPECT_EQ(offers[0]["is_fba"], true);
  EXPECT_TRUE(formatters::format_product_export(rows, {.site = "US"}, false).extra_sheets().empty());
}

TEST(PricewellFormatters, SheetsOfTheOtherFormatters) {
  const FormatOptions us{.site = "US", .domain_id = 1};
  const auto categories = formatters::format_category_export(
      Json::parse(R"([{"catId": 5, "name": "Books", "children": [1, 2]}])"), us,
      Json::parse(R"([{"catId": 1, "name": "Root"}])"));
  // children_count is the length of children.
  EXPECT_EQ((*categories.categories)[0]["children_count"], 2);
  EXPECT_EQ(categories.extra_sheets()["parents"][0]["name"], "Root");
  // An empty parents list adds no "parents" sheet, while an object in its place is refused.
  EXPECT_FALSE(formatters::format_category_export(Json::array(), us, Json::array()).extra_sheets().contains("parents"));
  EXPECT_THROW(formatters::format_category_export(Json::array(), us, Json::object()), std::invalid_argument);

  const auto sellers = formatters::format_seller_export(
      Json::parse(R"([{"sellerId": "S1", "asinList": ["A", "B"]}, {"sellerId": "S2"}])"), us);
  // storefront_asin_count is the length of asinList, and the storefront sheet gets one row per
  // ASIN, so S2, which has no list, adds none.
  EXPECT_EQ((*sellers.sellers)[0]["storefront_asin_count"], 2);
  EXPECT_EQ(sellers.extra_sheets()["storefront"].size(), 2u);

  const auto best = formatters::format_best_sellers_export(
      Json::parse(R"({"asinList": ["A", "B"], "lastUpdate": 6924015})"), us, 281052);
  // Ranks start at 1 in list order, and each row carries the category id, the site fields and the
  // list's lastUpdate as ISO text.
  EXPECT_EQ((*best.asin_rows)[1], Json::parse(R"({"rank": 2, "asin": "B", "category_id": 281052, "site": "US",
                                                  "domain_id": 1, "last_update": "2024-03-01T08:15:00+00:00"})"));
  // Null data and a null category give an empty list, not null.
  EXPECT_EQ(*formatters::format_best_sellers_export(nullptr, us, nullptr).asin_rows, Json::array());

  const auto insights = formatters::format_search_insights_export(
      Json::parse(R"({"totalResults": 3, "brands": [{"brand": "Acme", "count": 2}], "avgPrice": 1999})"), us,
      "hubs/usb");
  std::vector<std::string> names;
  for (const auto& [name, rows] : insights.extra_sheets().items()) names.push_back(name);
  // The query names the summary sheet and its brands sheet in that order, even when it contains a
  // slash.
  EXPECT_EQ(names, (std::vector<std::string>{"hubs/usb", "hubs/usb brands"}));
  EXPECT_EQ(insights.extra_sheets()["hubs/usb"].size(), 2u);
  // Null data gives no sheets.
  EXPECT_TRUE(formatters::format_search_insights_export(nullptr, us, "q").extra_sheets().empty());

  const auto lightning = formatters::format_lightning_deal_export(
      Json::parse(R"([{"asin": "A", "dealPrice": 999, "startTime": 6924015}])"), us);
  // Deal prices are in cents too, and startTime is a Pricewell minute.
  EXPECT_EQ((*lightning.deals)[0]["deal_price"], 9.99);
  EXPECT_EQ((*lightning.deals)[0]["start_time"], "2024-03-01T08:15:00+00:00");
  const auto deals = formatters::format_deal_export(Json::parse(R"([{"asin": "A", "current": [500]}])"), us);
  // current[0] of 500 cents gives 5.0.
  EXPECT_EQ((*deals.deals)[0]["amazon_price"], 5.0);
  EXPECT_THROW(formatters::format_deal_export(Json::object(), us), std::invalid_argument);
}

// Items of every kind the formatters meet, more of them than one run of
// freed items, the last run a short one.
Json mixed_items(int count) {
  Json rows = Json::array();
  for (int i = 0; i < count; ++i) {
    // Every seventh item, starting with the fourth, is a bare ASIN string.
    if (i % 7 == 3) {
      rows.push_back("B" + std::to_string(i));
      continue;
    }
    Json item = Json::object();
    item["asin"] = "B" + std::to_string(i);
    item["catId"] = i;
    // The ids cycle through thirteen sellers, so seller ids repeat across items.
    item["sellerId"] = "S" + std::to_string(i % 13);
    item["title"] = "商品 " + std::to_string(i);
    item["stats"] = {{"current", Json::array({1999 + i, -1, 1500, i})}};
    item["current"] = Json::array({500 + i});
    item["dealPrice"] = 999;
    item["lastUpdate"] = 6'924'015 + i;
    // Only some items carry asinList or offers, so the storefront and offers sheets are filled,
    // but not from every item.
    if (i % 5 == 0) item["asinList"] = Json::array({"A" + std::to_string(i), "B"});
    if (i % 4 == 0)
      item["offers"] = Json::array({{{"offerId", i}, {"offerCSV", Json::array({6887000, 1899, 0})}}});
    rows.push_back(std::move(item));
  }
  return rows;
}

TEST(PricewellFormatters, RowsHandedOverGiveTheSameTablesAndAreFreed) {
  const FormatOptions us{.site = "US", .domain_id = 1};
  const Json parents = Json::parse(R"([{"catId": 1, "name": "Root"}])");
  // A formatter's primary rows and sheets, from rows read or handed over.
  struct Case {
    const char* name;
    std::function<Json(const Json&)> read;
    std::function<Json(Json&&)> take;
  };
  // Puts the primary rows (null when absent) and the sheets into one value, so both paths can be
  // compared with a single dump.
  auto tables = [](const std::optional<Json>& primary, const Json& sheets) {
    return Json{{"primary", primary ? *primary : Json()}, {"sheets", sheets}};
  };
  const std::vector<Case> cases = {
      {"product",
       [&](const Json& rows) {
         auto out = formatters::format_product_export(rows, us, true);
         return tables(out.products, out.sheets);
       },
       [&](Json&& rows) {
         auto out = formatters::format_product_export(std::move(rows), us, true);
         return tables(out.products, out.sheets);
       }},
      {"category",
       [&](const Json& rows) {
         auto out = formatters::format_category_export(rows, us, parents);
         return tables(out.categories, out.sheets);
       },
       [&](Json&& rows) {
         auto out = formatters::format_category_export(std::move(rows), us, parents);
         return tables(out.categories, out.sheets);
       }},
      {"seller",
       [&](const Json& rows) {
         auto out = formatters::format_seller_export(rows, us);
         return tables(out.sellers, out.sheets);
       },
       [&](Json&& rows) {
         auto out = formatters::format_seller_export(std::move(rows), us);
         return tables(out.sellers, out.sheets);
       }},
      {"lightning",
       [&](const Json& rows) {
         auto out = formatters::format_lightning_deal_export(rows, us);
         return tables(out.deals, out.sheets);
       },
       [&](Json&& rows) {
         auto out = formatters::format_lightning_deal_export(std::move(rows), us);
         return tables(out.deals, out.sheets);
       }},
      {"deal",
       [&](const Json& rows) {
         auto out = formatters::format_deal_export(rows, us);
         return tables(out.deals, out.sheets);
       },
       [&](Json&& rows) {
         auto out = formatters::format_deal_export(std::move(rows), us);
         return tables(out.deals, out.sheets);
       }},
  };
  const Json items = mixed_items(2'500);
  for (const Case& c : cases) {
    const Json read = c.read(items);
    // A copy, because items is reused by every case and by the checks after the loop.
    Json handed = items;
    // Comparing dump() text also requires the same member order.
    EXPECT_EQ(c.take(std::move(handed)).dump(), read.dump()) << c.name;
    ASSERT_EQ(handed.size(), items.size()) << c.name;
    // The taken array keeps its length, but every item in it is null, which shows each item was
    // moved out rather than copied.
    EXPECT_TRUE(std::all_of(handed.begin(), handed.end(), [](const Json& item) { return item.is_null(); })) << c.name;
  }
  // The mixed items do fill the offers and storefront sheets, so the comparisons above covered
  // those sheets too.
  EXPECT_FALSE(formatters::format_product_export(items, us, true).sheets["offers"].empty());
  EXPECT_FALSE(formatters::format_seller_export(items, us).sheets["storefront"].empty());
  // An object where an array is expected is refused.
  EXPECT_THROW(formatters::format_seller_export(Json::object(), us), std::invalid_argument);
}

}  // namespace
}  // namespace corvix::pricewell
