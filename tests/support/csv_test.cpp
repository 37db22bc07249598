/*
 * Checks parse_csv_record on single lines: quoted and unquoted fields, doubled quotes, stray
 * quotes, an unclosed quote, and raw non-UTF-8 bytes.
 */
#include "corvix/support/csv.h"

#include <gtest/gtest.h>

namespace corvix::support {
namespace {

TEST(Csv, ReadsQuotedAndUnquotedFields) {
  // An unclosed quote runs to the end of the line, text after a closing quote joins the field, and
  // spaces before a quote make the field unquoted with its quotes kept.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {R"("node.exe","42","Console","1","12,345 K")", {"node.exe", "42", "Console", "1", "12,345 K"}},
      {R"("say ""hi""",x)", {R"(say "hi")", "x"}},
      {R"(a"b,c)", {R"(a"b)", "c"}},
      {R"("ab"cd,e)", {"abcd", "e"}},
      {R"("open,field)", {"open,field"}},
      {R"( "42" ,x)", {R"( "42" )", "x"}},
      {"\"\xff\xfe.exe\",\"7\"", {"\xff\xfe.exe", "7"}},
  };
  for (const auto& [line, fields] : cases) EXPECT_EQ(parse_csv_record(line), fields) << line;
}

}  // namespace
}  // namespace corvix::support
