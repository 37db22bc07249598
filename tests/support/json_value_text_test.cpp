#include "corvix/support/json_value_text.h"

#include <gtest/gtest.h>

#include "corvix/support/json_reader.h"

namespace corvix::support {
namespace {

TEST(JsonNormalizedText, NotPresentValuesAreEmpty) {
  for (const char* text : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(json_is_present(parse_json_text(text))) << text;
    EXPECT_EQ(json_normalized_text(parse_json_text(text)), "") << text;
  }
  for (const char* text : {"\" \"", "true", "1", "-1", "0.5", "[0]", "{\"a\": null}", "18446744073709551615"})
    EXPECT_TRUE(json_is_present(parse_json_text(text))) << text;
}

TEST(JsonNormalizedText, TextFormTrimmedAndLowerCased) {
  struct Case {
    const char* json;
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"\"  Verified \"", "Verified", "verified"},
      {"\"\\u3000DONE\\u00a0\"", "DONE", "done"},
      {"\"\\u212A\"", "\u212A", "k"},  // KELVIN SIGN
      {"\" \\t\\n \"", "", ""},
      {"1.1", "1.1", "1.1"},
      {"1.0", "1.0", "1.0"},
      {"2", "2", "2"},
      {"1e2", "100.0", "100.0"},
      {"true", "True", "true"},
      {"[\"A\", 1]", "['A', 1]", "['a', 1]"},
      {"{\"K\": true}", "{'K': True}", "{'k': true}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_normalized_text(parse_json_text(c.json)), c.text) << c.json;
    EXPECT_EQ(json_normalized_lower(parse_json_text(c.json)), c.lower) << c.json;
  }
}

TEST(JsonValueText, AnyDepthWithoutRecursion) {
  constexpr int kDepth = 200000;
  ::corvix::support::Json root = ::corvix::support::Json::array();
  ::corvix::support::Json* cur = &root;
  for (int i = 0; i < kDepth; ++i) {
    cur->push_back(i % 2 ? ::corvix::support::Json::array() : ::corvix::support::Json::object({{"k", nullptr}}));
    cur = i % 2 ? &cur->back() : &cur->back()["k"];
    if (!(i % 2)) *cur = ::corvix::support::Json::array();
  }
  const std::string text = json_value_text(root);
  EXPECT_EQ(text.substr(0, 9), "[{'k': [[");
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(json_normalized_lower(root), text);
}

}  // namespace
}  // namespace corvix::support
