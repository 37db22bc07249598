/*
 * Checks by example how presence is judged: is_present_value treats null, false, numeric zero and
 * empty strings, arrays and objects as absent, and the member helpers apply this to one member of
 * an object.
 */
#include "corvix/app/services/migration/present_value.h"

#include <gtest/gtest.h>

namespace corvix::app::services::migration {
namespace {

TEST(PresentValue, EmptyAndZeroValuesAreNotPresent) {
  // Signed and fractional zeros count as absent too, so presence follows the numeric value, not
  // how the number is spelled.
  for (const char* absent : {"null", "false", "0", "-0", "0.0", "-0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(is_present_value(Json::parse(absent))) << absent;
  // Whitespace-only strings, the string "0" and containers holding only null or empty values are
  // present: nothing is trimmed, and only the outer level is judged.
  for (const char* present : {"true", "1", "-1", "0.5", "18446744073709551615", "\" \"", "\"\\u3000\"", "\"0\"",
                              "[null]", "[[]]", "{\"a\": null}"})
    EXPECT_TRUE(is_present_value(Json::parse(present))) << present;
}

TEST(PresentValue, MembersAndObjectMembers) {
  const Json item = Json::parse(R"({"id": " ", "dynamic": false, "target": {"route": "/a"}, "acceptance": [],
                                    "data_contract": "x"})");
  EXPECT_TRUE(has_present_member(item, "id"));
  EXPECT_FALSE(has_present_member(item, "dynamic"));
  EXPECT_FALSE(has_present_member(item, "missing"));
  EXPECT_FALSE(has_present_member(Json::array({1}), "id"));
  // object_member returns the member only when it is itself an object; an array, a string, a
  // missing member or a non-object host all give an empty object.
  EXPECT_EQ(object_member(item, "target"), Json::parse(R"({"route": "/a"})"));
  EXPECT_EQ(object_member(item, "acceptance"), Json::object());
  EXPECT_EQ(object_member(item, "data_contract"), Json::object());
  EXPECT_EQ(object_member(item, "missing"), Json::object());
  EXPECT_EQ(object_member(Json("text"), "target"), Json::object());
}

}  // namespace
}  // namespace corvix::app::services::migration
