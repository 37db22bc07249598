/*
 * Tests how a raw response becomes rows. extract_rows picks the primary list by a fixed key order
 * and hands back a reference into the response where one exists, building a list from mapping
 * values otherwise. raw_response_to_export_rows and the ResponseExportRows view turn each item
 * into an object: first the response's other members, then rowSource, then the item's members,
 * with scalars wrapped under a column chosen from the key. FormattedResponseExports chooses the
 * primary rows from the formatter outputs and merges their extra sheets.
 */
#include <gtest/gtest.h>

#include "corvix/pricewell/services/keyward.h"

namespace corvix::pricewell::services::keyward {
namespace {

// Copies each referenced value into a JSON array so ref lists can be compared with parsed
// literals.
Json refs_json(const RowRefs& refs) {
  Json out = Json::array();
  for (const Json* row : refs) out.push_back(*row);
  return out;
}

// One table row: the response text, what extract_rows returns as rows, and what the export rows
// become.
struct RowsCase {
  const char* name;
  const char* response;
  const char* main_rows;    // extract_rows
  const char* export_rows;  // raw_response_to_export_rows
};

// extract_rows stops at the first key present even when it is empty, while the export rows skip
// empty lists and take the next one. deals prefers dr, then inner deals, then the mapping's
// values, and bestSellersList takes its inner asinList. A lone totalResults of 0 is a row and null
// is not, and an empty response still exports one empty row. Item members overwrite top-level
// members of the same name in place, and a top-level rowSource keeps its position with the new
// value.
const RowsCase kRowsCases[] = {
    {"sellers mapping", R"({"sellers": {"A1": {"sellerId": "A1"}, "A2": {"sellerId": "A2"}}})",
     R"([{"sellerId": "A1"}, {"sellerId": "A2"}])",
     R"([{"rowSource": "sellers", "sellerId": "A1"}, {"rowSource": "sellers", "sellerId": "A2"}])"},
    {"empty sellers before products", R"({"sellers": [], "products": [{"asin": "B1"}]})", R"([])",
     R"([{"sellers": [], "rowSource": "products", "asin": "B1"}])"},
    {"asin list next to empty products", R"({"products": [], "asinList": ["A", "B"], "tokensLeft": 5})", R"([])",
     R"([{"products": [], "tokensLeft": 5, "rowSource": "asinList", "asin": "A"},
         {"products": [], "tokensLeft": 5, "rowSource": "asinList", "asin": "B"}])"},
    {"deals with dr", R"({"deals": {"dr": [{"asin": "D1"}], "deals": [9]}, "x": 1})", R"([{"asin": "D1"}])",
     R"([{"x": 1, "rowSource": "deals", "asin": "D1"}])"},
    {"deals with inner deals", R"({"deals": {"deals": [{"asin": "D2"}]}})", R"([{"asin": "D2"}])",
     R"([{"rowSource": "deals", "asin": "D2"}])"},
    {"deals without lists", R"({"deals": {"n": 3}})", R"([{"n": 3}])", R"([{"rowSource": "deals", "value": 3}])"},
    {"best sellers", R"({"bestSellersList": {"asinList": ["A", "B"], "categoryId": 1}, "timestamp": 9})",
     R"(["A", "B"])",
     R"([{"timestamp": 9, "rowSource": "bestSellersList", "asin": "A"},
         {"timestamp": 9, "rowSource": "bestSellersList", "asin": "B"}])"},
    {"best sellers without list", R"({"bestSellersList": {"categoryId": 1}})", R"([{"categoryId": 1}])",
     R"([{"rowSource": "bestSellersList", "asin": 1}])"},
    {"categories mapping", R"({"categories": {"1": {"catId": 1}}, "categoryParents": {"0": {"catId": 0}}})",
     R"([{"catId": 1}])", R"([{"categoryParents": {"0": {"catId": 0}}, "rowSource": "categories", "catId": 1}])"},
    {"total results zero", R"({"totalResults": 0})", R"([{"totalResults": 0}])", R"([{"totalResults": 0}])"},
    {"total results null", R"({"totalResults": null})", R"([])", R"([{"totalResults": null}])"},
    {"empty response", R"({})", R"([])", R"([{}])"},
    {"search insights only", R"({"searchInsights": {"n": 1}, "totalResults": 4})", R"([{"totalResults": 4}])",
     R"([{"searchInsights": {"n": 1}, "totalResults": 4}])"},
    {"item members win in place",
     R"({"tokensLeft": 5, "products": [{"asin": "B1", "tokensLeft": 1, "rowSource": "mine", "t": 2}]})",
     R"([{"asin": "B1", "tokensLeft": 1, "rowSource": "mine", "t": 2}])",
     R"([{"tokensLeft": 1, "rowSource": "mine", "asin": "B1", "t": 2}])"},
    {"top-level rowSource keeps its place", R"({"rowSource": "old", "a": 1, "sellerIdList": ["S1"]})",
     R"(["S1"])", R"([{"rowSource": "sellerIdList", "a": 1, "sellerId": "S1"}])"},
    {"scalar column named like a top-level member", R"({"asin": "top", "asinList": ["A"], "z": 0})", R"(["A"])",
     R"([{"asin": "A", "z": 0, "rowSource": "asinList"}])"},
    {"mixed items", R"({"products": [{"asin": "B1"}, "B2", 3]})", R"([{"asin": "B1"}, "B2", 3])",
     R"([{"rowSource": "products", "asin": "B1"}, {"rowSource": "products", "value": "B2"},
         {"rowSource": "products", "value": 3}])"},
    {"later keys of the order", R"({"notifications": [{"id": 1}], "trackings": "none", "lightningDeals": {}})",
     R"([{"id": 1}])", R"([{"trackings": "none", "lightningDeals": {}, "rowSource": "notifications", "id": 1}])"},
    {"a mapping where a list is looked for", R"({"products": {"p": {"asin": "B1"}}})", R"([])",
     R"([{"rowSource": "products", "asin": "B1"}])"},
};

TEST(ResponseRows, ExtractRowsAndExportRows) {
  for (const auto& c : kRowsCases) {
    const Json response = Json::parse(c.response);
    EXPECT_EQ(extract_rows(response).rows(), Json::parse(c.main_rows)) << c.name;
    EXPECT_EQ(raw_response_to_export_rows(response), Json::parse(c.export_rows)) << c.name;
    // Comparing the dumped text also pins the member order of every row.
    EXPECT_EQ(raw_response_to_export_rows(response).dump(), Json::parse(c.export_rows).dump()) << c.name << " order";
  }
}

TEST(ResponseRows, ExtractedListIsTheResponsesOwn) {
  const Json response = Json::parse(R"({"products": [{"asin": "B1"}], "deals": {"dr": []}})");
  // The returned rows are the response's own array, not a copy; for deals they are the inner dr
  // array.
  EXPECT_EQ(&extract_rows(response).rows(), &response["products"]);
  const Json deals = Json::parse(R"({"deals": {"dr": [{"asin": "D"}]}})");
  EXPECT_EQ(&extract_rows(deals).rows(), &deals["deals"]["dr"]);
}

TEST(ResponseRows, TakenRowsLeaveAChangeableResponseAndAreCopiedFromAConstOne) {
  Json response = Json::parse(R"({"tokensLeft": 5, "products": [{"asin": "B1"}], "after": 1})");
  ExtractedRows rows = extract_rows(response);
  EXPECT_EQ(&rows.rows(), &response["products"]);
  // take moves the list out of a non-const response, leaving null in its place while the other
  // members keep their order.
  EXPECT_EQ(rows.take(), Json::parse(R"([{"asin": "B1"}])"));
  EXPECT_EQ(response.dump(), R"({"tokensLeft":5,"products":null,"after":1})");
  // After a take, rows() is an empty array and a second take also gives an empty array.
  EXPECT_EQ(rows.rows(), Json::array());
  EXPECT_EQ(rows.take(), Json::array());

  const Json kept = Json::parse(R"({"products": [{"asin": "B1"}]})");
  ExtractedRows borrowed = extract_rows(kept);
  // From a const response, take copies, so kept still has its one product.
  EXPECT_EQ(borrowed.take(), kept["products"]);
  EXPECT_EQ(kept["products"].size(), 1u);

  Json sellers = Json::parse(R"({"sellers": {"a": {"id": 1}}})");
  ExtractedRows made = extract_rows(sellers);
  // Rows built from mapping values form a new list, so taking them leaves the sellers mapping
  // unchanged.
  EXPECT_EQ(made.take(), Json::parse(R"([{"id": 1}])"));
  EXPECT_EQ(sellers["sellers"]["a"]["id"], 1);
}

TEST(ResponseRows, ViewSharesTheResponseAndMatchesTheBuiltRows) {
  const Json response = Json::parse(R"({"meta": {"big": [1, 2, 3]}, "products": [{"asin": "B1"}, {"asin": "B2"}]})");
  const ResponseExportRows view(response);
  // size counts the items; for_each_member visits the top-level members and then the item's
  // members by reference, so the values seen are the response's own.
  ASSERT_EQ(view.size(), 2u);
  std::vector<const Json*> seen;
  view.for_each_member(1, [&](std::string_view, const Json& value) { seen.push_back(&value); });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], &response["meta"]);
  EXPECT_EQ(seen[2], &response["products"][1]["asin"]);
  EXPECT_EQ(view.row(0), Json::parse(R"({"meta": {"big": [1, 2, 3]}, "rowSource": "products", "asin": "B1"})"));
}

TEST(ResponseRows, PrimaryRowItemsAndMemberRows) {
  const Json response = Json::parse(R"({"products": [], "sellers": {}, "deals": {"dr": "x", "k": 1}})");
  // Empty products and sellers are passed over, and the deals mapping has no list under dr, so its
  // values, the string and the number, are the items.
  const RowItems items = _primary_row_items(response);
  EXPECT_EQ(items.key, "deals");
  EXPECT_EQ(refs_json(items.items), Json::parse(R"(["x", 1])"));
  EXPECT_FALSE(_primary_row_items(Json::object()).key);
  EXPECT_TRUE(_primary_row_items(Json::object()).items.empty());

  const Json list = Json::parse(R"([1, 2])");
  // For an array, any key gives pointers to its elements; null and scalar values give nothing.
  EXPECT_EQ(_rows_from_response_value("anything", &list)[1], &list[1]);
  EXPECT_TRUE(_rows_from_response_value("products", nullptr).empty());
  const Json text("x");
  EXPECT_TRUE(_rows_from_response_value("products", &text).empty());
  const Json best = Json::parse(R"({"asinList": ["A"], "other": 2})");
  // bestSellersList uses its inner asinList, while another key takes every value of the mapping,
  // so the inner list becomes one item.
  EXPECT_EQ(refs_json(_rows_from_response_value("bestSellersList", &best)), Json::parse(R"(["A"])"));
  EXPECT_EQ(refs_json(_rows_from_response_value("products", &best)), Json::parse(R"([["A"], 2])"));
}

TEST(ResponseRows, ScalarColumns) {
  // The column for scalar items depends on the key, and every other key, including no key, uses
  // value.
  EXPECT_EQ(_scalar_item_field("sellerIdList"), "sellerId");
  EXPECT_EQ(_scalar_item_field("asinList"), "asin");
  EXPECT_EQ(_scalar_item_field("bestSellersList"), "asin");
  EXPECT_EQ(_scalar_item_field("products"), "value");
  EXPECT_EQ(_scalar_item_field(std::nullopt), "value");
}

TEST(ResponseRows, NonObjectResponsesAreRefused) {
  // Each entry point refuses null, arrays and strings with invalid_argument before reading
  // members.
  for (const Json& bad : {Json(nullptr), Json::array(), Json("x")}) {
    EXPECT_THROW(extract_rows(bad), std::invalid_argument);
    EXPECT_THROW(raw_response_to_export_rows(bad), std::invalid_argument);
    EXPECT_THROW(_primary_row_items(bad), std::invalid_argument);
    EXPECT_THROW(_search_insights_query_name(bad), std::invalid_argument);
  }
}

TEST(FormattedExports, PrimaryRowsTakeTheFirstPresentCandidate) {
  FormattedResponseExports none;
  // With no formatter output, and also with only search insights, there are no primary rows.
  EXPECT_EQ(none.primary_rows(), nullptr);
  FormattedResponseExports insights_only{.search_insights = formatters::FormattedSearchInsightsExport{}};
  EXPECT_EQ(insights_only.primary_rows(), nullptr);

  FormattedResponseExports two;
  two.product.emplace().products = Json::array();
  two.deal.emplace().deals = Json::array({1});
  // The product output comes before the deal output and wins even when its list is empty; once it
  // is reset, the deal list is used, and a non-array value throws.
  ASSERT_NE(two.primary_rows(), nullptr);
  EXPECT_EQ(*two.primary_rows(), Json::array());
  two.product->products.reset();
  EXPECT_EQ(*two.primary_rows(), Json::array({1}));
  two.deal->deals = Json::object();
  EXPECT_THROW(two.primary_rows(), std::invalid_argument);
}

TEST(FormattedExports, ExtraSheetsMergeInFieldOrder) {
  FormattedResponseExports formatted;
  EXPECT_EQ(formatted.extra_sheets(), std::nullopt);
  formatted.deal.emplace().sheets = Json::parse(R"({"shared": [3], "empty": []})");
  formatted.product.emplace().sheets = Json::parse(R"({"first": [1], "shared": [2]})");
  formatted.category.emplace();
  // Outputs are merged product first, then deal. A later sheet of the same name replaces the value
  // but keeps the earlier position, so shared becomes [3]. A category output without sheets adds
  // nothing.
  EXPECT_EQ(formatted.extra_sheets()->dump(), R"({"first":[1],"shared":[3],"empty":[]})");

  FormattedResponseExports done = formatted;
  // The rvalue overload gives the same merge, and because it ran on a copy, formatted's own deal
  // sheets are untouched.
  EXPECT_EQ(std::move(done).extra_sheets()->dump(), R"({"first":[1],"shared":[3],"empty":[]})");
  EXPECT_EQ(formatted.deal->sheets.dump(), R"({"shared":[3],"empty":[]})");

  FormattedResponseExports empties;
  empties.seller.emplace();
  empties.lightning.emplace();
  // Outputs without sheets give nullopt rather than an empty object, and a sheets value that is an
  // array throws.
  EXPECT_EQ(empties.extra_sheets(), std::nullopt);
  empties.lightning->sheets = Json::array();
  EXPECT_THROW(empties.extra_sheets(), std::invalid_argument);
}

TEST(FormattedExports, SearchInsightsQueryNameAndFirst) {
  struct Case {
    const char* params;
    const char* expected;
  };
  // Falsy values such as an empty string, 0 and false are skipped, numbers become their text, and
  // a list is rendered with single-quoted items. When no candidate key holds a usable value,
  // product-finder is used; unrelated keys such as other are not read.
  const Case cases[] = {
      {R"({"queryName": "", "keyword": "usb hub"})", "usb hub"},
      {R"({"term": 42})", "42"},
      {R"({"name": 0, "term": 1.5})", "1.5"},
      {R"({"query_name": ["a"]})", "['a']"},
      {R"({"queryName": false, "other": "x"})", "product-finder"},
      {R"({})", "product-finder"},
  };
  for (const auto& c : cases) EXPECT_EQ(_search_insights_query_name(Json::parse(c.params)), c.expected) << c.params;

  const Json empty = Json::array();
  // An empty array comes back as the argument itself, a non-empty array gives its first element,
  // and any other value is returned as it is.
  EXPECT_EQ(&_first(empty), &empty);
  EXPECT_EQ(_first(Json::parse(R"(["a", "b"])")), "a");
  EXPECT_EQ(_first(Json("text")), "text");
  EXPECT_EQ(_first(Json(nullptr)), nullptr);
}

}  // namespace
}  // namespace corvix::pricewell::services::keyward
