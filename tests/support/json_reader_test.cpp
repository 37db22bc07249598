#include "corvix/support/json_reader.h"

#include <gtest/gtest.h>

#include "corvix/support/json_text.h"
#include "corvix/support/json_value_text.h"
#include "testing/fixtures.h"

namespace corvix::support {
namespace {

using Kind = JsonReadError::Kind;

Kind kind_of(std::string_view text, int depth = kMaxJsonDepth) {
  try {
    parse_json_text(text, depth);
  } catch (const JsonReadError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "parsed: " << text;
  return Kind::kSyntax;
}

TEST(JsonReader, KeepsMemberOrderAndNumberKinds) {
  Json doc = parse_json_text(R"({"z": 1, "a": 1.0, "m": [true, null, "中"], "z": 2})");
  EXPECT_EQ(dump_compact(doc), R"({"z": 2, "a": 1.0, "m": [true, null, "中"]})");
  EXPECT_TRUE(doc["z"].is_number_integer());
  EXPECT_TRUE(doc["a"].is_number_float());
}

TEST(JsonReader, RefusesWhatALenientReaderWouldHide) {
  EXPECT_EQ(kind_of("\xEF\xBB\xBF{}"), Kind::kByteOrderMark);
  EXPECT_EQ(kind_of("{\"a\": \"\xff\"}"), Kind::kInvalidUtf8);
  EXPECT_EQ(kind_of(""), Kind::kSyntax);
  EXPECT_EQ(kind_of("{} x"), Kind::kSyntax);
  EXPECT_EQ(kind_of("{'a': 1}"), Kind::kSyntax);
  EXPECT_EQ(kind_of(std::string(100000, '[') + std::string(100000, ']')), Kind::kTooDeep);
  EXPECT_EQ(kind_of("[[[1]]]", 2), Kind::kTooDeep);
  EXPECT_NO_THROW(parse_json_text("[[[1]]]", 3));
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(parse_json_text(R"(["[[[[", "\"{{{{"])", 1));
}

TEST(JsonReader, FileFailuresCarryTheFileSystemsCode) {
  corvix::testing::TempDir dir;
  try {
    read_json_file(dir / "missing.json");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  try {
    read_json_file(dir.path());
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
  }
  corvix::testing::write_file(dir / "ok.json", "{\"a\": [1]}");
  EXPECT_EQ(read_json_file(dir / "ok.json")["a"][0], 1);
}

TEST(JsonValueText, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("  Verified ")", "  Verified "},
      {"2", "2"},
      {"-7", "-7"},
      {"1.0", "1.0"},
      {"1.1", "1.1"},
      {"1e16", "1e+16"},
      {"true", "True"},
      {"false", "False"},
      {"null", "None"},
      {R"(["a", 1, [true]])", "['a', 1, [True]]"},
      {R"({"k": "it's", "n": null})", R"({'k': "it's", 'n': None})"},
      {"[]", "[]"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(json_value_text(parse_json_text(json)), text) << json;
}

}  // namespace
}  // namespace corvix::support
