#include "corvix/support/regex.h"

#include <gtest/gtest.h>

namespace corvix::support {
namespace {

TEST(Regex, SearchesWithGroupsAndUnsetGroups) {
  Regex re(R"(v(\d+)(?:\.(\d+))?)");
  auto m = re.search("x v12 y");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "12");
  EXPECT_FALSE(m->has(2));
  EXPECT_EQ(m->begin, 2u);
  EXPECT_FALSE(re.search("none"));
}

TEST(Regex, FlagsAndUnicodeClasses) {
  EXPECT_TRUE(Regex("straße", Regex::kCaseless).search("STRASSE") == std::nullopt);
  EXPECT_TRUE(Regex("ÄB", Regex::kCaseless).search("xäb"));
  EXPECT_TRUE(Regex(R"(^b$)", Regex::kMultiline).search("a\nb\nc"));
  EXPECT_FALSE(Regex(R"(^b$)").search("a\nb\nc"));
  EXPECT_TRUE(Regex(R"(^\s+$)").full_match("\u3000\t"));
  EXPECT_TRUE(Regex("abc").full_match("abc"));
  EXPECT_FALSE(Regex("abc").full_match("abcd"));
  EXPECT_FALSE(Regex("a|ab").full_match("abx"));
  EXPECT_TRUE(Regex("a|ab").full_match("ab"));
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

TEST(Regex, ReplaceAllHandlesEmptyMatchesAndMultiByteText) {
  Regex digits(R"(\d+)");
  EXPECT_EQ(digits.replace_all("a1b22中3", [](const Regex::Match&) { return "#"; }), "a#b#中#");
  Regex empty("x*");
  EXPECT_EQ(empty.replace_all("中a", [](const Regex::Match&) { return "-"; }), "-中-a-");
}

}  // namespace
}  // namespace corvix::support
