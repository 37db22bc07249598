#include "corvix/support/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvix::support {
namespace {

TEST(JsonText, PrettyLayoutIsByteExact) {
  Json doc = Json::object();
  doc["schema_version"] = 2;
  doc["name"] = "迁移 \"x\"\\";
  doc["empty_list"] = Json::array();
  doc["empty_object"] = Json::object();
  doc["list"] = Json::array({1, true, nullptr, Json::array({"a"})});
  doc["nested"] = {{"z", 1.5}, {"a", -3}};
  const std::string expected =
      "{\n"
      "  \"schema_version\": 2,\n"
      "  \"name\": \"迁移 \\\"x\\\"\\\\\",\n"
      "  \"empty_list\": [],\n"
      "  \"empty_object\": {},\n"
      "  \"list\": [\n"
      "    1,\n"
      "    true,\n"
      "    null,\n"
      "    [\n"
      "      \"a\"\n"
      "    ]\n"
      "  ],\n"
      "  \"nested\": {\n"
      "    \"z\": 1.5,\n"
      "    \"a\": -3\n"
      "  }\n"
      "}";
  EXPECT_EQ(dump_pretty(doc), expected);
}

TEST(JsonText, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a\nb", R"("a\nb")"},
      {"\r\t\b\f", R"("\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é中\U0001F600", "\"é中\U0001F600\""},
      {"/", "\"/\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_json_string(c.text), c.expected);
}

// Texts are checked eight bytes at a time: a character to escape, or one
// that must stay as it is, gives the same text wherever it falls.
TEST(JsonText, EscapingDoesNotDependOnWhereTheCharacterFalls) {
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c == '\b') out += "\\b";
      else if (c == '\f') out += "\\f";
      else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x20", "\x7f", "中", "\"\\"};
  for (const std::string& special : specials) {
    for (std::size_t length : {1u, 7u, 8u, 9u, 17u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text.replace(at, 1, special);
        EXPECT_EQ(quote_json_string(text), reference(text)) << "length " << length << " at " << at;
      }
    }
  }
}

TEST(JsonText, NumbersUseTheShortestRoundTripForm) {
  struct Case {
    double value;
    std::string expected;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.1, "1.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.expected) << c.expected;
  EXPECT_EQ(dump_compact(Json(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_EQ(dump_compact(Json(std::int64_t{-9223372036854775807LL - 1})), "-9223372036854775808");
}

TEST(JsonText, CompactFormUsesCommaBlankAndColonBlank) {
  Json doc = Json::object();
  doc["a"] = Json::array({1, 2});
  doc["b"] = {{"c", nullptr}};
  doc["d"] = Json::object();
  EXPECT_EQ(dump_compact(doc), R"({"a": [1, 2], "b": {"c": null}, "d": {}})");
  EXPECT_EQ(dump_compact(Json::array()), "[]");
}

TEST(JsonText, PiecesOfALargeValueMakeUpItsPrettyForm) {
  Json rows = Json::array();
  for (int i = 0; i < 20'000; ++i)
    rows.push_back({{"asin", "B" + std::to_string(i)}, {"title", "商品 \"" + std::to_string(i)}, {"price", i / 100.0}});
  const Json doc = {{"job_id", "j"}, {"data", rows}, {"empty", Json::object()}};
  std::vector<std::string> pieces;
  dump_pretty_to(doc, [&](std::string_view piece) { pieces.emplace_back(piece); });
  ASSERT_GT(pieces.size(), 2u);
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_LT(piece.size(), 300u * 1024);
    joined += piece;
  }
  EXPECT_EQ(joined, dump_pretty(doc));

  std::string small;
  dump_pretty_to(Json::array({1, "a"}), [&](std::string_view piece) { small += piece; }, 4);
  EXPECT_EQ(small, dump_pretty(Json::array({1, "a"}), 4));
}

TEST(JsonText, AFailingSinkEndsThePieces) {
  Json rows = Json::array();
  for (int i = 0; i < 50'000; ++i) rows.push_back("row " + std::to_string(i));
  int calls = 0;
  EXPECT_THROW(dump_pretty_to(rows,
                              [&](std::string_view) {
                                ++calls;
                                throw std::runtime_error("disk full");
                              }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvix::support
