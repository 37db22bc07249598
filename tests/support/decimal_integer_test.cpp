/*
 * Checks parse_decimal_integer and parse_decimal_floating, each of which returns the number or
 * std::nullopt. The integer reader trims white space, including the ideographic space. It takes
 * one sign, decimal digits of any script and single underscores between digits, and clamps values
 * beyond int64 to the nearest limit. The floating reader takes ASCII literals, infinities and NaN,
 * but no underscores and no digits of other scripts.
 */
#include "corvix/support/decimal_integer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvix::support {
namespace {

TEST(DecimalInteger, ReadsWhatAPersonWritesAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // An underscore is accepted only singly between two digits; leading, trailing, doubled or right
  // after the sign, it makes the text invalid.
  const Case cases[] = {
      {"0", 0},
      {"3", 3},
      {" 3 ", 3},
      {"\t\n3\u3000", 3},
      {"+2", 2},
      {"-1", -1},
      {"007", 7},
      {"1_0", 10},
      {"1_000_000", 1000000},
      {"\u0661\u0662", 12},       // Arabic-Indic digits
      {"\uff13", 3},              // fullwidth digit
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {"2.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1 0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"+_1", std::nullopt},
      {"--1", std::nullopt},
      {"\u00b2", std::nullopt},   // superscript two is a number, not a decimal digit
      {"1\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_integer(c.text), c.value) << c.text;
}

TEST(DecimalInteger, ValuesBeyondTheRangeComeBackAsTheLimit) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(parse_decimal_integer("9223372036854775807"), kMax);
  // One past the maximum is clamped rather than refused, and so are far longer digit strings.
  EXPECT_EQ(parse_decimal_integer("9223372036854775808"), kMax);
  EXPECT_EQ(parse_decimal_integer("99999999999999999999999999"), kMax);
  // The minimum itself can be read, although its magnitude is one more than the maximum.
  EXPECT_EQ(parse_decimal_integer("-9223372036854775808"), kMin);
  EXPECT_EQ(parse_decimal_integer("-99999999999999999999999999"), kMin);
}

TEST(DecimalFloating, ReadsLiteralsAndRefusesTheRest) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // Overflow gives infinity and underflow zero, and both are accepted; the fullwidth digit that
  // the integer reader takes is refused here.
  const Case cases[] = {
      {"1500", 1500.0}, {" 1.5e3 ", 1500.0}, {"+2.5", 2.5},   {"-0.25", -0.25}, {".5", 0.5},   {"5.", 5.0},
      {"\t7\u3000", 7.0}, {"inf", inf},    {"-Infinity", -inf}, {"1e999", inf}, {"1e-999", 0.0},
      {"", std::nullopt},   {"  ", std::nullopt}, {"0x10", std::nullopt}, {"1 0", std::nullopt}, {"1_0", std::nullopt},
      {"+-1", std::nullopt}, {"--1", std::nullopt}, {"abc", std::nullopt}, {"1e", std::nullopt}, {"\uff13", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_floating(c.text), c.value) << c.text;
  // NaN is checked separately, because NaN never compares equal to itself.
  const auto nan = parse_decimal_floating(" NaN ");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace corvix::support
