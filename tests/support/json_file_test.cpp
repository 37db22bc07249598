/*
 * Checks that `json_has_non_finite_number` finds NaN or an infinity however deep it sits, and that
 * `write_json_file` writes a file completely or not at all. Pretty text uses a two-space indent,
 * and a missing parent directory is created. A value with a non-finite number throws
 * `invalid_argument`, leaves an existing file as it was, and creates no directory. A large value
 * also ends as the one target file.
 */
#include "corvix/support/json_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "corvix/support/json_text.h"
#include "testing/fixtures.h"

namespace corvix::support {
namespace {

using corvix::testing::names_in;
using corvix::testing::read_file;
using corvix::testing::TempDir;
using corvix::testing::write_file;

TEST(JsonFile, FindsNonFiniteNumbersAtAnyDepth) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The string "NaN", `-0.0` and `1e308` are all finite or not numbers, so nothing is found.
  EXPECT_FALSE(json_has_non_finite_number(Json::parse(R"({"a": [1.5, -0.0, 1e308, "NaN", null]})")));
  EXPECT_TRUE(json_has_non_finite_number(Json(nan)));
  EXPECT_TRUE(json_has_non_finite_number(Json{{"a", Json::array({Json::object({{"b", -inf}})})}}));
  Json deep = inf;
  // The infinity sits 100,000 arrays deep, and the search must still reach it.
  for (int i = 0; i < 100'000; ++i) deep = Json::array({std::move(deep)});
  EXPECT_TRUE(json_has_non_finite_number(deep));
}

TEST(JsonFile, WritesThePrettyTextWholeOrNothing) {
  TempDir dir;
  write_json_file(dir / "new/doc.json", Json{{"名", Json::array({1, 2.5})}});
  EXPECT_EQ(read_file(dir / "new/doc.json"), "{\n  \"名\": [\n    1,\n    2.5\n  ]\n}");
  write_file(dir / "old.json", "kept");
  EXPECT_THROW(write_json_file(dir / "old.json", Json{{"x", std::numeric_limits<double>::infinity()}}),
               std::invalid_argument);
  EXPECT_EQ(read_file(dir / "old.json"), "kept");
  EXPECT_THROW(write_json_file(dir / "absent/doc.json", Json(std::numeric_limits<double>::quiet_NaN())),
               std::invalid_argument);
  // The refused write under `absent/` left no directory and no stray file behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"new", "old.json"}));
}

TEST(JsonFile, ALargeValueIsWrittenInPiecesAsOneFile) {
  TempDir dir;
  Json rows = Json::array();
  for (int i = 0; i < 30'000; ++i) rows.push_back({{"asin", "B" + std::to_string(i)}, {"rank", i}});
  const Json doc = {{"data", rows}};
  write_file(dir / "result.json", "old");
  write_json_file(dir / "result.json", doc);
  EXPECT_EQ(read_file(dir / "result.json"), dump_pretty(doc));
  // Only `result.json` remains afterwards: no temporary file is left beside it.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"result.json"}));
}

}  // namespace
}  // namespace corvix::support
