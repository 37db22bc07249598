/*
 * Checks is_word_char: letters and numbers of any script and the underscore are word characters,
 * while punctuation, the spaces shown, a combining mark and zero-width space are not.
 */
#include <gtest/gtest.h>

#include "corvix/support/text.h"

namespace corvix::support {
namespace {

TEST(WordChar, LettersAndNumbersOfAnyScriptAndTheUnderscore) {
  for (char32_t c : {U'a', U'Z', U'0', U'9', U'_', U'é', U'ж', U'中', U'٣', U'²', U'Ⅻ', U'ſ'})
    EXPECT_TRUE(is_word_char(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'-', U'.', U' ', U'@', U'\u3000', U'\u00a0', U'，', U'\u0301', U'\u200b'})
    EXPECT_FALSE(is_word_char(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace corvix::support
