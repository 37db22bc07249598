#include "corvix/support/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvix::support {
namespace {

TEST(TerminalText, ControlsAreWrittenAsHexEscapesAndEverythingElseStays) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"请先登录", "请先登录"},
      {"tab\tand\nline feed stay", "tab\tand\nline feed stay"},
      {"C:\\Users\\王 stays", "C:\\Users\\王 stays"},
      // ESC, the start of every terminal escape sequence: here a new title
      // and a cleared screen.
      {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"\x1b[2Jdone", "\\x1b[2Jdone"},
      {"a\rb", "a\\x0db"},
      {"nul\0end"s, "nul\\x00end"},
      {"\x01\x1f", "\\x01\\x1f"},
      {" ~\x7f", " ~\\x7f"},
      // C1 as UTF-8 (U+0080, NEL U+0085, CSI U+009B, U+009F); U+00A0 is no
      // control.
      {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f\xc2\xa0", "\\x80\\x85\\x9b\\x9f\xc2\xa0"},
      // Bytes that are no UTF-8: a lone CSI byte, a GBK name.
      {"\x9b"
       "31m",
       "\\x9b31m"},
      {"\xd6\xd0\xce\xc4.csv", "\\xd6\\xd0\\xce\\xc4.csv"},
      // The bidirectional embeddings, overrides (U+202A to U+202E) and
      // isolates (U+2066 to U+2069): "report\u202excs.exe" shows as
      // "reportexe.scx". Their neighbours, the marks U+200E and U+200F
      // among them, stay.
      {"report\u202excs.exe", "report\\u202excs.exe"},
      {"\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069", "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
      {"\u200e\u200f\u2029\u202f\u2065\u206a", "\u200e\u200f\u2029\u202f\u2065\u206a"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(visible_controls(text), shown) << text;
}

}  // namespace
}  // namespace corvix::support
