// Text rules shared by every deliverable. Texts are UTF-8 std::strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvix::support {

// True for the white-space characters that trimming removes: tab, line feed,
// vertical tab, form feed, carriage return, space, U+001C..U+001F, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c);

// True for a word character: a letter or a number of any script (Unicode
// general categories L* and N*), or the underscore.
bool is_word_char(char32_t c);

// Removes those characters from both ends (or one end). Invalid UTF-8 is left
// in place: trimming stops at it.
std::string trim(std::string_view text);
std::string trim_left(std::string_view text);
std::string trim_right(std::string_view text);

// Removes spaces and tabs, HTTP's optional white space, from both ends;
// nothing else counts as blank in a header field's value.
std::string_view trim_blanks(std::string_view text);

// Unicode's full lower-case mapping (ICU, root locale): "İ" becomes "i̇",
// the KELVIN SIGN becomes "k", a final capital sigma becomes "ς".
// REQUIRES: valid UTF-8; invalid sequences come back as U+FFFD.
std::string unicode_lower(std::string_view text);

// Lower-cases A-Z only.
std::string ascii_lower(std::string_view text);

// Unicode's full upper-case mapping (ICU, root locale): "ß" becomes "SS".
// REQUIRES: valid UTF-8; invalid sequences come back as U+FFFD.
std::string unicode_upper(std::string_view text);

// Upper-cases a-z only.
std::string ascii_upper(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by
// U+FFFD, the way a strict decoder in "replace" mode does.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends `byte` written as "\x" and two lower-case hexadecimal digits.
void append_hex_escape(std::string& out, unsigned char byte);

// `bytes` with every byte that is not part of valid UTF-8 written as "\x"
// and two lower-case hexadecimal digits, so that a text quoting outside
// input stays valid UTF-8 (and JSON) and still shows what was given; valid
// text is left exactly as it is.
std::string escape_invalid_utf8(std::string_view bytes);

// Turns CR LF and lone CR into LF.
std::string normalize_newlines(std::string_view text);

// Splits at every line boundary a text may hold: LF, CR, CR LF, VT, FF, the
// file/group/record separators, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
// The boundaries are not part of the lines; a text ending in a boundary has
// no empty last line, an empty text has no line at all.
std::vector<std::string> split_lines(std::string_view text);

// The entries of a list written "a, b,c": split at every `separator`,
// each trimmed, empty ones left out.
std::vector<std::string> split_list(std::string_view text, char separator = ',');

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

// Reads one code point at `pos` and advances `pos`. Returns U+FFFD and
// advances over the maximal invalid subsequence when the bytes there are not
// valid UTF-8; `valid` is set accordingly.
char32_t next_code_point(std::string_view bytes, std::size_t& pos, bool* valid = nullptr);

}  // namespace corvix::support
