#include "corvix/support/text.h"

#include <gtest/gtest.h>

namespace corvix::support {
namespace {

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(Trim, RemovesTheFullUnicodeWhiteSpaceSet) {
  const TrimCase cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\x1c\x1d\x1e\x1fx\x1f", "x"},
      {"\u0085\u00a0x\u00a0", "x"},
      {"\u1680\u2000\u2005\u200a x \u2028\u2029\u202f\u205f\u3000", "x"},
      {"\u3000\u3000", ""},
      {"", ""},
      {" a b ", "a b"},
      // Not white space: ZERO WIDTH SPACE, BYTE ORDER MARK.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      // Invalid bytes stop trimming and stay.
      {" \xff ", "\xff"},
      {"x\xe4\xb8 ", "x\xe4\xb8"},   // a cut sequence before the blank
      {"x\xe4\xb8" "a ", "x\xe4\xb8" "a"},  // a cut sequence before a letter
      // ASCII blanks after non-ASCII white space and after a character.
      {"x\u3000 \t", "x"},
      {"中 ", "中"},
      {"\u3000 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
  EXPECT_EQ(trim_left("  x "), "x ");
  EXPECT_EQ(trim_right("  x "), "  x");
}

TEST(TrimBlanks, RemovesSpacesAndTabsOnly) {
  const TrimCase cases[] = {
      {" \t chunked\t ", "chunked"},
      {"a b", "a b"},
      {" \t ", ""},
      {"", ""},
      // Nothing else is HTTP's optional white space.
      {"\rchunked\n", "\rchunked\n"},
      {"\vchunked\f", "\vchunked\f"},
      {"\u00a0chunked\u3000", "\u00a0chunked\u3000"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_blanks(c.input), c.expected) << c.input;
}

TEST(UnicodeLower, UsesTheFullLowerCaseMapping) {
  const TrimCase cases[] = {
      {"VERIFIED", "verified"},
      {"\u212a", "k"},                     // KELVIN SIGN
      {"\u0130", "i\u0307"},               // capital I with dot above: two code points
      {"ΟΔΟΣ", "οδος"},                    // final sigma
      {"ÄÖÜ Straße", "äöü straße"},
      {"已完成", "已完成"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.input), c.expected) << c.input;
}

TEST(UnicodeUpper, UsesTheFullUpperCaseMapping) {
  const TrimCase cases[] = {
      {"us", "US"}, {"De-x1", "DE-X1"}, {"straße", "STRASSE"}, {"été", "ÉTÉ"}, {"", ""},
      {"中文", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_upper(c.input), c.expected) << c.input;
  EXPECT_EQ(ascii_upper("straße"), "STRAßE");
}

TEST(Utf8, ValidatesAndReplacesMaximalInvalidSubsequences) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("中文 \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // an overlong form

  const TrimCase cases[] = {
      {"a\xff" "b", "a\ufffd" "b"},
      {"\xe2\x82", "\ufffd"},                 // truncated sequence: one replacement
      {"\xe2\x82x", "\ufffdx"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // surrogate: each byte
      {"\xf0\x9f\x98\x80", "\U0001F600"},
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
}

TEST(Utf8, InvalidBytesAreShownEscapedAndValidTextKept) {
  const TrimCase cases[] = {
      {"job-\xff-1", "job-\\xff-1"},
      {"中文\xe2\x82", "中文\\xe2\\x82"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"a\\xffb \x1b", "a\\xffb \x1b"},  // a written escape and a control stay as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_invalid_utf8(c.input), c.expected);
    EXPECT_TRUE(is_valid_utf8(escape_invalid_utf8(c.input)));
  }
}

// ASCII is checked eight bytes at a time: a sequence gets the same verdict
// wherever it falls, across a word's end included.
TEST(Utf8, ValidityDoesNotDependOnWhereASequenceFalls) {
  const std::pair<std::string, bool> sequences[] = {
      {"中", true}, {"\U0001F600", true}, {"\xc3", false}, {"\xe2\x82", false},
      {"\xed\xa0\x80", false}, {"\xff", false}, {"\x7f", true},
  };
  for (const auto& [sequence, valid] : sequences) {
    for (std::size_t before = 0; before < 18; ++before) {
      for (std::size_t after : {0u, 1u, 8u}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), valid) << before << " + " << sequence.size() << " + " << after;
      }
    }
  }
}

TEST(Newlines, TurnsCrLfAndLoneCrIntoLf) {
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\nd\r"), "a\nb\nc\nd\n");
  EXPECT_EQ(normalize_newlines("\r\r\n"), "\n\n");
}

TEST(SplitLines, SplitsAtEveryLineBoundary) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
      {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"a\x1f" "b\tc", {"a\x1f" "b\tc"}},
      {"\xff\n\xfe", {"\xff", "\xfe"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(split_lines(text), lines) << text;
}

}  // namespace
}  // namespace corvix::support
