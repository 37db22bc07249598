// Integers beyond 64 bits in the JSON value: read, compared and written
// digit for digit, on every path the reader takes; and numbers of every kind
// ordered by value.
#include <gtest/gtest.h>

#include <compare>
#include <limits>
#include <string>

#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/json_value_text.h"
#include "testing/fixtures.h"

namespace corvix::support {
namespace {

constexpr const char* kBig = "123456789012345678901234567890";

TEST(JsonInteger, DigitsSurviveReadingAndWritingOnEveryPath) {
  corvix::testing::TempDir dir;
  const std::string big = kBig;
  // The fast pass reads the first; a mantissa of 321 digits, which only
  // the library's parser reads, sends the second down the exact path. Each
  // is read as a text and as a file.
  const std::string texts[] = {
      "[" + big + ", -" + big + ", 18446744073709551616, -9223372036854775809, 18446744073709551615]",
      "[" + big + ", -" + big + ", 18446744073709551616, -9223372036854775809, 1" + std::string(320, '0') + "e-300]",
  };
  for (const std::string& text : texts) {
    corvix::testing::write_file(dir / "numbers.json", text);
    for (const Json& value : {parse_json_text(text), read_json_file(dir / "numbers.json")}) {
      ASSERT_TRUE(json_is_big_integer(value[0])) << text;
      EXPECT_EQ(json_big_integer_digits(value[0]), big);
      EXPECT_EQ(json_big_integer_digits(value[1]), "-" + big);
      EXPECT_TRUE(json_is_integer(value[2]) && json_is_number(value[3]));
      EXPECT_FALSE(value[0].is_number());  // what the library alone can say
      EXPECT_EQ(dump_compact(value).substr(0, text.rfind(',')), text.substr(0, text.rfind(',')));
      EXPECT_EQ(dump_pretty(value[3]), "-9223372036854775809");
      EXPECT_EQ(json_value_text(value[0]), big);
      EXPECT_EQ(json_value_text(Json::array({value[0]})), "[" + big + "]");
      EXPECT_TRUE(json_is_present(value[1]));
    }
  }
  EXPECT_EQ(check_json_text(big), Json::value_t::binary);
  EXPECT_EQ(check_json_text(big + " "), Json::value_t::binary);
  EXPECT_EQ(check_json_text("1" + std::string(320, '0') + "e-300"), Json::value_t::number_float);
}

TEST(JsonInteger, EqualExactlyWhenTheDigitsAre) {
  // Both round to the same double: read as doubles they were equal.
  const Json a = parse_json_text("123456789012345678901234567890");
  const Json b = parse_json_text("123456789012345678901234567891");
  EXPECT_EQ(a, parse_json_text(" 123456789012345678901234567890 "));
  EXPECT_NE(a, b);
  EXPECT_NE(a, Json(1.2345678901234568e+29));
  EXPECT_EQ(parse_json_text(R"({"n": [123456789012345678901234567890]})"), Json({{"n", Json::array({a})}}));
  EXPECT_EQ(json_integer(kBig), a);
  EXPECT_EQ(json_integer("-5"), Json(-5));
  EXPECT_TRUE(json_integer("5").is_number_unsigned());
  EXPECT_TRUE(json_integer("18446744073709551616").is_binary());
  for (const char* bad : {"", "-", "01", "+1", "1.0", "1e3", " 1", "-0x1"}) EXPECT_THROW(json_integer(bad), std::invalid_argument) << bad;
}

// Code that reads numbers as quantities gets the double the value was read
// as before; nothing from what is no number.
TEST(JsonInteger, QuantitiesReadItAsTheNearestDouble) {
  EXPECT_EQ(json_number_as_double(json_integer(kBig)), 1.2345678901234568e+29);
  EXPECT_EQ(json_number_as_double(json_integer(std::string("-") + kBig)), -1.2345678901234568e+29);
  EXPECT_EQ(json_number_as_double(Json(-3)), -3.0);
  EXPECT_EQ(json_number_as_double(Json(2.5)), 2.5);
  for (const Json& none : {Json(true), Json("1"), Json(nullptr), Json::array({1})}) {
    EXPECT_EQ(json_number_as_double(none), std::nullopt) << dump_compact(none);
  }
}

TEST(JsonInteger, NumbersOfEveryKindCompareByValue) {
  const Json big = json_integer(kBig);
  const Json minus_big = json_integer(std::string("-") + kBig);
  const Json two_64 = json_integer("18446744073709551616");
  struct Case {
    Json a;
    Json b;
    std::partial_ordering order;
  };
  const Case cases[] = {
      {big, big, std::partial_ordering::equivalent},
      {big, json_integer("123456789012345678901234567891"), std::partial_ordering::less},
      {minus_big, json_integer("-123456789012345678901234567891"), std::partial_ordering::greater},
      {minus_big, Json(std::int64_t{-9223372036854775807 - 1}), std::partial_ordering::less},
      {two_64, Json(std::uint64_t{18446744073709551615ULL}), std::partial_ordering::greater},
      {two_64, Json(18446744073709551616.0), std::partial_ordering::equivalent},
      {big, Json(1.2345678901234568e+29), std::partial_ordering::greater},  // 123456789012345677877719597056
      {json_integer("1000000000000000000000000000000"), Json(1e30), std::partial_ordering::less},
      {Json(1e30), big, std::partial_ordering::greater},
      {big, Json(std::numeric_limits<double>::infinity()), std::partial_ordering::less},
      {minus_big, Json(-0.5), std::partial_ordering::less},
      {big, Json(std::numeric_limits<double>::quiet_NaN()), std::partial_ordering::unordered},
      {Json(9007199254740993ULL), Json(9007199254740992.0), std::partial_ordering::greater},
      {Json(-3), Json(-2.5), std::partial_ordering::less},
      {Json(-2), Json(-2.5), std::partial_ordering::greater},
      {Json(2), Json(2.0), std::partial_ordering::equivalent},
      {Json(-1), Json(1U), std::partial_ordering::less},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_json_numbers(c.a, c.b), c.order) << dump_compact(c.a) << " vs " << dump_compact(c.b);
  }
}

}  // namespace
}  // namespace corvix::support
