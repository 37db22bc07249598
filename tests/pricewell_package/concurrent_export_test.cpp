// Spreadsheet exports on several threads at once, as a server's blocking pool
// runs them: the spreadsheet library keeps some state for the whole process
// (the buffer of gmtime(), the seed of its temporary files' names), which
// two workbooks must not touch together. ThreadSanitizer runs this test.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "corvix/pricewell/export.h"
#include "testing/fixtures.h"

namespace corvix::pricewell::exports {
namespace {

using corvix::testing::TempDir;

TEST(XlsxExportThreads, TwoExportsAtOnceShareNothingOfTheLibrary) {
  TempDir dir;
  Json rows = Json::array();
  for (int i = 0; i < 2000; ++i) rows.push_back(Json{{"asin", "B" + std::to_string(i)}, {"rank", i}});
  Json extra = Json::object();
  extra["offers"] = Json::array({Json{{"price", 1.5}}});
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::latch start(2);
    std::vector<PricewellExportResult> results(2);
    const auto export_one = [&](int which) {
      const XlsxExportOptions options{.output_path = dir / ("export-" + std::to_string(which) + ".xlsx"),
                                      .scenario = "product",
                                      .site = "US",
                                      .params = Json{{"asin", "B0"}},
                                      .extra_sheets = extra};
      start.arrive_and_wait();
      results[which] = export_rows_to_xlsx(JsonRowSource(rows), options);
    };
    std::thread first(export_one, 0);
    std::thread second(export_one, 1);
    first.join();
    second.join();
    for (const auto& result : results) {
      EXPECT_GT(std::filesystem::file_size(result.path), 0u);
      EXPECT_EQ(result.format, "xlsx");
    }
  }
}

}  // namespace
}  // namespace corvix::pricewell::exports
