// The reader against the library's own parser: the same values, the same
// number types, the same errors with the same messages, but for what the
// reader does on purpose: an integer beyond 64 bits keeps its digits, and a
// message never quotes the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>

#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/text.h"
#include "testing/fixtures.h"

namespace corvix::support {
namespace {

using Kind = JsonReadError::Kind;

// Every value's type, depth first: number kinds are part of what a reader
// promises (1 is unsigned, -1 an integer, 1.0 a double).
std::string types_of(const Json& value) {
  std::string out(1, static_cast<char>('a' + static_cast<int>(value.type())));
  if (value.is_structured()) {
    out += '(';
    for (const auto& [key, member] : value.items()) out += key + ":" + types_of(member) + ",";
    out += ')';
  }
  return out;
}

struct Outcome {
  std::variant<Json, std::pair<Kind, std::string>> result;

  std::string describe() const {
    if (const Json* value = std::get_if<Json>(&result)) return dump_compact(*value) + " " + types_of(*value);
    const auto& [kind, message] = std::get<1>(result);
    return "error " + std::to_string(static_cast<int>(kind)) + ": " + message;
  }
};

// `value` with each integer beyond 64 bits as the double the library reads
// for it, which is all the library can say of such a number.
Json as_library_reads(Json value) {
  if (json_is_big_integer(value)) return Json(std::strtod(std::string(json_big_integer_digits(value)).c_str(), nullptr));
  if (value.is_structured()) {
    for (auto& member : value) member = as_library_reads(std::move(member));
  }
  return value;
}

Outcome read_with_reader(std::string_view text) {
  try {
    return {as_library_reads(parse_json_text(text))};
  } catch (const JsonReadError& e) {
    return {std::pair{e.kind(), std::string(e.what())}};
  }
}

// Where the library stopped, and what it last read.
struct LibraryRefusal : nlohmann::json_sax<Json> {
  std::size_t position = 0;
  std::string last_token;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::json::exception&) override {
    position = at;
    last_token = token;
    return false;
  }
};

// The library's message with the text it quotes replaced by where it is.
std::string without_quoted_text(std::string message, std::string_view text) {
  LibraryRefusal refusal;
  Json::sax_parse(text.begin(), text.end(), &refusal);
  const std::string quoted = "; last read: '" + refusal.last_token + "'";
  if (const auto at = message.find(quoted); at != std::string::npos) message.erase(at, quoted.size());
  const std::string overflow = "parsing '" + refusal.last_token + "'";
  if (const auto at = message.find(overflow); at != std::string::npos) {
    const std::string_view before = text.substr(0, refusal.position);
    const std::size_t line_start = before.find_last_of('\n') == std::string_view::npos ? 0 : before.find_last_of('\n') + 1;
    message.replace(at, overflow.size(),
                    "at line " + std::to_string(std::count(before.begin(), before.end(), '\n') + 1) + ", column " +
                        std::to_string(before.size() - line_start));
  }
  return message;
}

// What reading `text` has always given, for texts without a byte-order mark
// and nested a few levels at most: the library parser, after the UTF-8 check.
Outcome read_with_library(std::string_view text) {
  if (!is_valid_utf8(text)) return {std::pair{Kind::kInvalidUtf8, std::string("JSON text is not valid UTF-8")}};
  try {
    return {Json::parse(text.begin(), text.end())};
  } catch (const nlohmann::json::exception& e) {
    return {std::pair{Kind::kSyntax, without_quoted_text(e.what(), text)}};
  }
}

void expect_agreement(std::string_view text) {
  const Outcome ours = read_with_reader(text);
  const Outcome theirs = read_with_library(text);
  ASSERT_EQ(ours.describe(), theirs.describe()) << "text: " << text;
  // The check without a value says the same.
  try {
    Json::value_t type = check_json_text(text);
    if (type == Json::value_t::binary) type = Json::value_t::number_float;
    ASSERT_TRUE(std::holds_alternative<Json>(theirs.result)) << text;
    EXPECT_EQ(type, std::get<Json>(theirs.result).type()) << text;
  } catch (const JsonReadError& e) {
    ASSERT_FALSE(std::holds_alternative<Json>(theirs.result)) << text;
    EXPECT_EQ(e.kind(), std::get<1>(theirs.result).first) << text;
    EXPECT_EQ(std::string(e.what()), std::get<1>(theirs.result).second) << text;
  }
}

TEST(JsonParse, AgreesWithTheLibraryParserOnEveryCorner) {
  const std::string cases[] = {
      // Numbers: kinds, limits, rounding, ranges.
      "0", "-0", "1", "-1", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1.0", "-0.0", "1e2", "1E+2", "2.5e-5", "0.1", "1e16", "1.7976931348623157e308",
      "1e400", "-1e400", "9e308", "-1.8e308", "1e-400", "4.9e-324", "2.4703282292062328e-324", "123456789012345678901234567890", std::string(400, '9'),
      "1e99999999999999999999", "0.000000000000000000000000000000000000000000001",
      "01", "1.", ".5", "+1", "-", "1e", "1e+", "0x10", "NaN", "Infinity", "-Infinity",
      // Texts: escapes, surrogates, control characters, bytes that are not UTF-8.
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u4e2d")", R"("\ud83d\ude00")",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800\udbff")", R"("\uDFFF")", R"("\u12")",
      R"("\x")", "\"\x01\"", "\"\x1f\"", "\"\x7f\"", "\"caf\xc3\xa9\"", "\"\xc3\"", "\"\xed\xa0\x80\"",
      "\"\xc0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xff\"", "\"a", "\"a\0b\"", std::string("\"a\0b\"", 5),
      // Structure.
      "", " ", "\t\n\r [1] \n", "[]", "{}", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{1:2}",
      "{\"a\":1 \"b\":2}", "[1 2]", "[1]]", "{} x", "{}{}", std::string("{}\0", 3), std::string("[1]\0 x", 6),
      "true", "tru", "True", "null", "nul", "false ", "/* */ 1", "// c\n1", "[1] // c", "{'a': 1}",
      "\xc3\xa9", "[\xc3\xa9]", "\xef\xbb", "\v1", "\f1",
      // Members: repeated keys keep the first place and the last value.
      R"({"b": 1, "a": 2, "b": {"x": [3]}, "a": null})", R"({"": 1, "": 2})",
      R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k1":10,"k9":11})"};
  for (const std::string& text : cases) expect_agreement(text);
}

// Small documents with one byte changed, added or removed, over and over:
// wherever the reader's own pass and the library's parser could part, one
// of these finds it.
TEST(JsonParse, AgreesWithTheLibraryParserOnMutatedDocuments) {
  const std::string seeds[] = {
      R"({"product_key": "p-1", "n": [1, -2, 3.5e-3, 1e308], "ok": true, "none": null, "t": "caf\u00e9 中 \ud83d\ude00"})",
      R"([{"a": {"b": [[], {}]}}, "x\ny", 18446744073709551615, -9223372036854775808, 0.0])",
      "{\"k\": \"\xe4\xb8\xad\xe6\x96\x87\", \"e\": \"\\\\\\\"\\/\", \"d\": {\"d\": {\"d\": 1}}}",
  };
  const std::string alphabet = std::string("{}[]\",:\\ \t\n0123456789eE.-+utrfnalsx") + '\0' + "\x80\xc3\xa9\xed\xa0\xff";
  std::mt19937 random(20240501);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[random() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1);
      }
    }
    expect_agreement(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Documents read and written again, byte for byte as before.
TEST(JsonParse, ReadsAndWritesEveryFormAsBefore) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b": 1, "a": 2, "b": {"x": [3]}})", "{\n  \"b\": {\n    \"x\": [\n      3\n    ]\n  },\n  \"a\": 2\n}"},
      {R"([0, -0, 18446744073709551615, -9223372036854775808, 18446744073709551616, -9223372036854775809])",
       "[\n  0,\n  0,\n  18446744073709551615,\n  -9223372036854775808,\n  18446744073709551616,\n"
       "  -9223372036854775809\n]"},
      {R"([1.0, -0.0, 0.1, 2.5E-5, 1e16, 1.5e300, 1e-400, 4.9e-324, 123456789012345678901234567890])",
       "[\n  1.0,\n  -0.0,\n  0.1,\n  2.5e-05,\n  1e+16,\n  1.5e+300,\n  0.0,\n  5e-324,\n"
       "  123456789012345678901234567890\n]"},
      {R"([true, false, null, "", {}, []])", "[\n  true,\n  false,\n  null,\n  \"\",\n  {},\n  []\n]"},
      {R"(["caf\u00e9 中", "\u0000\u001f\n\t\"\\\/", "\ud83d\ude00"])",
       "[\n  \"caf\xc3\xa9 \xe4\xb8\xad\",\n  \"\\u0000\\u001f\\n\\t\\\"\\\\/\",\n  \"\xf0\x9f\x98\x80\"\n]"},
  };
  for (const auto& [text, pretty] : cases) {
    const Json value = parse_json_text(text);
    EXPECT_EQ(dump_pretty(value), pretty) << text;
    EXPECT_EQ(dump_pretty(parse_json_text(dump_compact(value))), pretty) << text;
  }
}

TEST(JsonParse, NestingUpToTheLimitReadsAndOneMoreLevelDoesNot) {
  for (const auto& [open, close] : {std::pair<std::string, std::string>{"[", "]"}, {"{\"a\": ", "}"}}) {
    std::string at_limit;
    for (int i = 0; i < kMaxJsonDepth; ++i) at_limit += open;
    at_limit += "1";
    for (int i = 0; i < kMaxJsonDepth; ++i) at_limit += close;
    const Json value = parse_json_text(at_limit);
    EXPECT_EQ(dump_compact(value), at_limit);
    EXPECT_NO_THROW(check_json_text(at_limit));
    const std::string beyond = open + at_limit + close;
    for (auto read : {+[](std::string_view t) { parse_json_text(t); }, +[](std::string_view t) { check_json_text(t); }}) {
      try {
        read(beyond);
        ADD_FAILURE() << "read a text nested one level too deep";
      } catch (const JsonReadError& e) {
        EXPECT_EQ(e.kind(), Kind::kTooDeep);
      }
    }
  }
}

TEST(JsonParse, OneObjectOfManyMembersReadsAndWritesBack) {
  std::string text = "{";
  for (int i = 0; i < 160000; ++i) text += std::string(i ? "," : "") + "\n  \"member-" + std::to_string(i) + "\": " + std::to_string(i);
  text += "\n}";
  const Json value = parse_json_text(text);
  ASSERT_EQ(value.size(), 160000u);
  EXPECT_EQ(value.at("member-159999"), 159999);
  EXPECT_EQ(dump_pretty(value), text);
  EXPECT_EQ(check_json_text(text), Json::value_t::object);
}

// Blanks are skipped sixteen at a time: runs of every length and mix, one
// running past the step at which a file's pages go back, and the end of the
// text inside a run read as nlohmann's parser reads them.
TEST(JsonParse, FilesSkipBlanksOfAnyRun) {
  corvix::testing::TempDir dir;
  const std::string kinds = " \n\r\t";
  std::string text = "[";
  for (std::size_t run = 0; run < 70; ++run) {
    std::string blanks;
    for (std::size_t i = 0; i < run; ++i) blanks += kinds[(run + i) % kinds.size()];
    text += blanks + "{" + blanks + "\"k\"" + blanks + ":" + blanks + std::to_string(run) + blanks + "}" + blanks + ",";
  }
  text += std::string(3u << 20, ' ') + "\"end\"" + std::string(40, '\n') + "]" + std::string(17, ' ');
  corvix::testing::write_file(dir / "blanks.json", text);
  // nlohmann's own parser, which skips blanks its own way, says what it is.
  const std::string expected = dump_compact(Json::parse(text));
  EXPECT_EQ(dump_compact(parse_json_text(text)), expected);
  EXPECT_EQ(dump_compact(read_json_file(dir / "blanks.json")), expected);
  EXPECT_EQ(check_json_text(text), Json::value_t::array);
  const std::string cut = text.substr(0, text.size() - 18) + "    ";
  corvix::testing::write_file(dir / "cut.json", cut);
  EXPECT_THROW(read_json_file(dir / "cut.json"), JsonReadError);
  EXPECT_THROW(check_json_text(cut), JsonReadError);
}

// A file's text is given back page by page while it is read; what it reads
// to, and every error, stay those of the text read whole.
TEST(JsonParse, FilesReadAsTheirTextDoes) {
  corvix::testing::TempDir dir;
  std::string text = "[";
  for (int i = 0; i < 90000; ++i)
    text += std::string(i ? "," : "") + "{\"key\": \"value-" + std::to_string(i) + "\", \"n\": " + std::to_string(i) + ".5}";
  text += "]";
  ASSERT_GT(text.size(), 3u << 20);
  corvix::testing::write_file(dir / "big.json", text);
  EXPECT_EQ(dump_compact(read_json_file(dir / "big.json")), dump_compact(parse_json_text(text)));

  for (const std::string& broken : {text.substr(0, text.size() - 1), text + " \xff", text.substr(0, 3000000) + "\x01"}) {
    corvix::testing::write_file(dir / "broken.json", broken);
    const Outcome whole = read_with_reader(broken);
    ASSERT_FALSE(std::holds_alternative<Json>(whole.result));
    try {
      read_json_file(dir / "broken.json");
      ADD_FAILURE() << "read a broken file";
    } catch (const JsonReadError& e) {
      EXPECT_EQ(e.kind(), std::get<1>(whole.result).first);
      EXPECT_EQ(std::string(e.what()), std::get<1>(whole.result).second);
    }
  }
}

// A refusal says where the text goes wrong and never quotes it: such
// messages reach people who may not read the file (an MCP caller, a log).
TEST(JsonParse, RefusalsSayWhereNeverWhat) {
  corvix::testing::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"root:secret:0:0:root:/root:/bin/bash\n", "line 1, column 1"},
      {"{\"a\": 1,\n \"b\": secret}", "line 2, column 7"},
      {"[\"secret\n\"]", "line 2, column 0"},
      {"[1, 2,\n  " + std::string(400, '9') + "]", "number overflow at line 2, column 402"},
      {"[1, 2, -secret]", "line 1, column 9"},
  };
  for (const auto& [text, where] : cases) {
    corvix::testing::write_file(dir / "secret.json", text);
    for (auto read : {+[](const std::string& t, const std::filesystem::path&) { parse_json_text(t); },
                      +[](const std::string& t, const std::filesystem::path&) { check_json_text(t); },
                      +[](const std::string&, const std::filesystem::path& file) { read_json_file(file); }}) {
      try {
        read(text, dir / "secret.json");
        ADD_FAILURE() << text;
      } catch (const JsonReadError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(where), std::string::npos) << message;
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
        EXPECT_EQ(message.find("root"), std::string::npos) << message;
        EXPECT_EQ(message.find("999"), std::string::npos) << message;
      }
    }
  }
}

TEST(JsonParse, CheckingNamesTheTopLevelTypeAndTheErrorsOfReading) {
  EXPECT_EQ(check_json_text(R"({"a": [1]})"), Json::value_t::object);
  EXPECT_EQ(check_json_text("[]"), Json::value_t::array);
  EXPECT_EQ(check_json_text("-1"), Json::value_t::number_integer);
  EXPECT_EQ(check_json_text("1"), Json::value_t::number_unsigned);
  EXPECT_EQ(check_json_text("1e-400"), Json::value_t::number_float);
  EXPECT_EQ(check_json_text(R"("x")"), Json::value_t::string);
  const std::pair<std::string, Kind> errors[] = {
      {"\xEF\xBB\xBF{}", Kind::kByteOrderMark}, {"{\"a\": \"\xff\"}", Kind::kInvalidUtf8},
      {"[[[1]]] \xff", Kind::kInvalidUtf8},     {"{\"a\": 1", Kind::kSyntax},
      {std::string(1001, '['), Kind::kTooDeep}, {"[1] [", Kind::kSyntax}, {"[9e308]", Kind::kSyntax}};
  for (const auto& [text, kind] : errors) {
    for (auto read : {+[](std::string_view t) { parse_json_text(t); }, +[](std::string_view t) { check_json_text(t); }}) {
      try {
        read(text);
        ADD_FAILURE() << text;
      } catch (const JsonReadError& e) {
        EXPECT_EQ(e.kind(), kind) << text;
      }
    }
  }
}

}  // namespace
}  // namespace corvix::support
