/*
 * UTF-8 text helpers built around next_code_point, the one decoder. Validation, lossy decoding,
 * escaping of invalid bytes, line splitting and trimming walk the text with it, so they agree on
 * where a character or an invalid sequence begins and ends. Fast paths skip decoding for ASCII,
 * which is always one byte per character. Only the word-character test and the case mappings of
 * non-ASCII text reach the ICU engine. No state is shared between calls.
 */
#include "corvix/support/text.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "corvix/support/unicode_engine.h"

namespace corvix::support {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_word_char(char32_t c) {
  if (c == '_') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Only non-ASCII reaches the engine, so ASCII text never loads the ICU module.
  return unicode_engine().is_letter_or_number(c);
}

char32_t next_code_point(std::string_view s, std::size_t& pos, bool* valid) {
  auto fail = [&](std::size_t consumed) {
    pos += consumed;
    if (valid) *valid = false;
    return char32_t{0xFFFD};
  };
  // Precondition: pos < s.size(), since s[pos] is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    if (valid) *valid = true;
    return b0;
  }
  int len;
  char32_t cp;
  // lo and hi bound only the second byte. They reject overlong forms (E0 below A0, F0 below 90),
  // surrogates (ED above 9F) and code points past U+10FFFF (F4 above 8F).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and lone continuation bytes 80..BF never start a sequence, so one byte is
    // consumed.
    return fail(1);
  }
  // Maximal subpart: the bytes consumed so far form one replacement.
  for (int i = 1; i < len; ++i) {
    // A truncated or broken sequence consumes only its valid prefix: E2 82 41 consumes E2 82 and
    // leaves 41 to be read next.
    if (pos + i >= s.size()) return fail(i);
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return fail(i);
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  if (valid) *valid = true;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Two bytes carry 11 bits: U+00E9 gives C3 A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII, the bulk of most texts, eight bytes at a time.
    while (pos + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      // Any byte with its high bit set breaks out to the decoder; memcpy avoids an unaligned read.
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    bool ok = true;
    // Only the validity and the advance of pos are used, not the decoded value.
    next_code_point(bytes, pos, &ok);
    if (!ok) return false;
  }
  return true;
}

namespace {

// `bytes` with each maximal invalid subsequence replaced by what `replace`
// appends for it; valid UTF-8 comes back as it is.
template <class Replace>
std::string with_invalid_replaced(std::string_view bytes, Replace replace) {
  // A valid text is copied in one step, not rebuilt piece by piece.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    bool ok = true;
    next_code_point(bytes, pos, &ok);
    if (ok) {
      out.append(bytes.substr(start, pos - start));
    } else {
      replace(out, bytes.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  return with_invalid_replaced(bytes, [](std::string& out, std::string_view) { append_utf8(out, 0xFFFD); });
}

void append_hex_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  // For example, 0x1B gives \x1b.
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

std::string escape_invalid_utf8(std::string_view bytes) {
  return with_invalid_replaced(bytes, [](std::string& out, std::string_view invalid) {
    for (const char byte : invalid) append_hex_escape(out, static_cast<unsigned char>(byte));
  });
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // A CR LF pair yields one LF: a\r\nb and a\rb both give a\nb.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> split_list(std::string_view text, char separator) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  // The <= makes the text after the last separator, or an empty text, still get visited once; end
  // + 1 past the size ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string entry = trim(text.substr(start, end - start));
    if (!entry.empty()) entries.push_back(std::move(entry));
    start = end + 1;
  }
  return entries;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Invalid bytes come back as U+FFFD, which is never a boundary, and the substr copies them
    // into the line unchanged.
    const char32_t c = next_code_point(text, pos);
    const bool boundary = c == U'\n' || c == U'\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d ||
                          c == 0x1e || c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!boundary) {
      current.append(text.substr(start, pos - start));
      continue;
    }
    // CR LF counts as one boundary, so a\r\nb gives two lines, not three.
    if (c == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    lines.push_back(std::move(current));
    current.clear();
  }
  // An empty last line is dropped, so a\n gives one line; an empty line in the middle, as in
  // a\n\nb, is kept.
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

namespace {

// Where the text begins once leading white space is trimmed.
std::size_t trimmed_begin(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // ASCII is tested without decoding; a non-space or an invalid sequence ends the trim.
    if (byte < 0x80) {
      if (!is_unicode_space(byte)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    bool ok = true;
    char32_t c = next_code_point(text, next, &ok);
    if (!ok || !is_unicode_space(c)) break;
    pos = next;
  }
  return pos;
}

// Where the text ends once trailing white space is trimmed.
std::size_t trimmed_end(std::string_view text) {
  // An ASCII byte is always a character of its own, whatever precedes it:
  // while the text ends in ASCII, the end is found from the back.
  std::size_t end = text.size();
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) < 0x80) {
    if (!is_unicode_space(static_cast<unsigned char>(text[end - 1]))) return end;
    --end;
  }
  // The text is empty, or ASCII white space throughout.
  if (end == 0) return 0;
  // Otherwise walk forward, remembering where the last non-space character
  // ended.
  std::size_t pos = 0, keep = 0;
  while (pos < text.size()) {
    bool ok = true;
    char32_t c = next_code_point(text, pos, &ok);
    // keep is the end of the last character that stays. An invalid sequence stays, so trimming
    // stops there. For example, é followed by U+3000 keeps two bytes.
    if (!ok || !is_unicode_space(c)) keep = pos;
  }
  return keep;
}

}  // namespace

std::string trim_left(std::string_view text) { return std::string(text.substr(trimmed_begin(text))); }

std::string trim_right(std::string_view text) { return std::string(text.substr(0, trimmed_end(text))); }

std::string trim(std::string_view text) {
  const std::string_view rest = text.substr(trimmed_begin(text));
  // trimmed_end works on what is left after the front trim, so both offsets are relative to rest.
  return std::string(rest.substr(0, trimmed_end(rest)));
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // Returns a view into text, valid only as long as the caller's buffer.
  return text;
}

std::string ascii_lower(std::string_view text) {
  // Bytes outside A-Z, UTF-8 ones included, are copied unchanged.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // ASCII skips the engine entirely. Invalid UTF-8 is made valid first, its bad sequences turned
  // into U+FFFD, because the engine's lower takes valid UTF-8.
  if (is_ascii(text)) return ascii_lower(text);
  if (is_valid_utf8(text)) return unicode_engine().lower(text);
  return unicode_engine().lower(decode_utf8_lossy(text));
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string unicode_upper(std::string_view text) {
  if (is_ascii(text)) return ascii_upper(text);
  if (is_valid_utf8(text)) return unicode_engine().upper(text);
  return unicode_engine().upper(decode_utf8_lossy(text));
}

}  // namespace corvix::support
