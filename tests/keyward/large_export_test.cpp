/*
 * Builds one response of 100,000 products next to two top-level fields, exports it through the
 * ResponseExportRows view with the spreadsheet writer, and reads the workbook back. Each data row
 * repeats the top-level scalars, adds a rowSource column naming the list the item came from, then
 * the item's own members, with an array member written as JSON text.
 */
#include <gtest/gtest.h>

#include "corvix/pricewell/services/keyward.h"
#include "testing/fixtures.h"
#include "testing/xlsx_reader.h"

namespace corvix::pricewell::services::keyward {
namespace {

using corvix::testing::read_xlsx;
using corvix::testing::TempDir;

// A response of 100,000 products, as the run hands it to the spreadsheet
// writer when no formatter gives a primary table.
TEST(LargeExport, HundredThousandRowsOpenInAReader) {
  constexpr int kRows = 100'000;
  Json response = Json::object();
  response["timestamp"] = 1767225600000;
  response["tokensLeft"] = 42;
  Json products = Json::array();
  for (int i = 0; i < kRows; ++i) {
    products.push_back({{"asin", "B" + std::to_string(1'000'000'000 + i)},
                        {"title", "商品 " + std::to_string(i)},
                        {"price", i * 0.01},
                        {"ranks", Json::array({i, i + 1})}});
  }
  response["products"] = std::move(products);

  TempDir dir;
  const auto path = dir / "Pricewell-ProductSearch-US-20260101-000000-abcdef.xlsx";
  const auto result = exports::export_rows_to_xlsx(ResponseExportRows(response),
                                                   {.output_path = path, .scenario = "product-search", .site = "US"});
  EXPECT_EQ(result.path, path.string());

  const Json book = read_xlsx(path, 2);
  ASSERT_TRUE(book.is_object());
  const Json& data = book["sheets"][0];
  EXPECT_EQ(data["name"], "product-search");
  // 100,000 data rows plus the one header row.
  EXPECT_EQ(data["row_count"], kRows + 1);
  EXPECT_EQ(data["rows"][0],
            Json::parse(R"(["timestamp", "tokensLeft", "rowSource", "asin", "title", "price", "ranks"])"));
  // Row 0 has price 0 × 0.01 = 0, and its ranks array [0, 1] is written as text.
  EXPECT_EQ(data["rows"][1], Json::parse(R"([1767225600000, 42, "products", "B1000000000", "商品 0", 0, "[0, 1]"])"));
  // The last item is i = 99,999, so its asin is B followed by 1,000,000,000 + 99,999 = 1000099999.
  EXPECT_EQ(data["last_row"][3], "B1000099999");
  EXPECT_EQ(data["last_row"][6], "[99999, 100000]");
}

}  // namespace
}  // namespace corvix::pricewell::services::keyward
