/*
 * Checks that PricewellScenarioResult::to_dict copies when called on an lvalue, leaving data
 * intact, and moves data into the record when called on an rvalue.
 */
#include "corvix/pricewell/domain/models.h"

#include <gtest/gtest.h>

#include <utility>

namespace corvix::pricewell::domain {
namespace {

TEST(PricewellModels, AResultDoneWithGivesItsRecordWithoutCopyingItsRows) {
  PricewellScenarioResult result{.job_id = "J1",
                                 .scenario = "product",
                                 .site = "US",
                                 .row_count = 2,
                                 .export_result = {.path = "/jobs/J1/J1.xlsx", .filename = "J1.xlsx"},
                                 .data = Json::parse(R"([{"asin": "B01"}, {"asin": "B02"}])"),
                                 .quota = Json::parse(R"({"estimated_tokens": 2})"),
                                 .warnings = Json::parse(R"([{"stage": "token_status"}])")};
  const Json copied = result.to_dict();
  EXPECT_EQ(copied["data"].size(), 2u);
  EXPECT_EQ(result.data.size(), 2u);

  // The address is taken before the move, so an equal address afterwards shows the rows were
  // moved, not copied.
  const Json* first_row = &result.data[0];
  Json moved = std::move(result).to_dict();
  EXPECT_EQ(moved.dump(), copied.dump());
  EXPECT_EQ(&moved["data"][0], first_row);
}

}  // namespace
}  // namespace corvix::pricewell::domain
