#include "corvix/support/html_tags.h"

#include <array>
#include <cstdint>

#include "corvix/support/html_entities.h"
#include "corvix/support/text.h"

namespace corvix::support {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// HTML white space; a CR is counted too since the text is not normalised first.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Code points 0x80..0x9F of a numeric reference name the characters that
// windows-1252 puts there; 0 stands for "keep as is".
constexpr std::array<char32_t, 32> kC1Replacements = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char32_t numeric_reference_value(std::uint64_t value) {
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  if (value >= 0x80 && value <= 0x9F && kC1Replacements[value - 0x80] != 0) return kC1Replacements[value - 0x80];
  return static_cast<char32_t>(value);
}

// Elements whose content is text up to their own end tag.
bool is_raw_text_element(std::string_view name) {
  static constexpr std::string_view kNames[] = {"script", "style",    "xmp",      "iframe", "noembed",
                                                "noframes", "textarea", "title"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

// The position of the end tag "</name" (any letter case, followed by white
// space, "/" or ">") at or after `from`; npos when there is none.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t pos = html.find("</", from); pos != std::string_view::npos; pos = html.find("</", pos + 1)) {
    const std::size_t start = pos + 2;
    if (start + name.size() > html.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = ascii_lower_char(html[start + i]) == name[i];
    if (!same) continue;
    const std::size_t after = start + name.size();
    if (after == html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>') return pos;
  }
  return std::string_view::npos;
}

// Reads one tag (start or end) from just after "<" or "</". Returns false
// when the text ends inside the tag.
struct TagScan {
  std::string name;
  std::vector<HtmlAttribute> attributes;
  bool self_closing = false;
};

bool scan_tag(std::string_view html, std::size_t& pos, TagScan& tag) {
  const std::size_t n = html.size();
  while (pos < n && !is_space(html[pos]) && html[pos] != '/' && html[pos] != '>')
    tag.name += ascii_lower_char(html[pos++]);
  for (;;) {
    while (pos < n && is_space(html[pos])) ++pos;
    if (pos >= n) return false;
    const char c = html[pos];
    if (c == '>') {
      ++pos;
      return true;
    }
    if (c == '/') {
      ++pos;
      if (pos < n && html[pos] == '>') {
        tag.self_closing = true;
        ++pos;
        return true;
      }
      continue;
    }
    // Attribute name; a leading "=" belongs to the name.
    HtmlAttribute attribute;
    attribute.name += ascii_lower_char(html[pos++]);
    while (pos < n && !is_space(html[pos]) && html[pos] != '/' && html[pos] != '>' && html[pos] != '=')
      attribute.name += ascii_lower_char(html[pos++]);
    while (pos < n && is_space(html[pos])) ++pos;
    if (pos >= n) return false;
    if (html[pos] != '=') {
      tag.attributes.push_back(std::move(attribute));
      continue;
    }
    ++pos;
    while (pos < n && is_space(html[pos])) ++pos;
    if (pos >= n) return false;
    std::string_view raw;
    if (html[pos] == '"' || html[pos] == '\'') {
      const char quote = html[pos++];
      const std::size_t close = html.find(quote, pos);
      if (close == std::string_view::npos) return false;
      raw = html.substr(pos, close - pos);
      pos = close + 1;
    } else if (html[pos] == '>') {
      raw = {};  // "name=>": an empty value, and the tag ends
    } else {
      const std::size_t start = pos;
      while (pos < n && !is_space(html[pos]) && html[pos] != '>') ++pos;
      raw = html.substr(start, pos - start);
    }
    attribute.value = resolve_attribute_references(raw);
    tag.attributes.push_back(std::move(attribute));
  }
}

// Skips a comment that starts at `pos` ("<!--"); returns the position after it.
std::size_t skip_comment(std::string_view html, std::size_t pos) {
  std::size_t body = pos + 4;
  // "<!-->" and "<!--->" end at once.
  if (html.compare(body, 1, ">") == 0) return body + 1;
  if (html.compare(body, 2, "->") == 0) return body + 2;
  for (std::size_t dash = html.find("--", body); dash != std::string_view::npos; dash = html.find("--", dash + 1)) {
    if (html.compare(dash + 2, 1, ">") == 0) return dash + 3;
    if (html.compare(dash + 2, 2, "!>") == 0) return dash + 4;
  }
  return html.size();
}

std::size_t skip_to_gt(std::string_view html, std::size_t pos) {
  const std::size_t gt = html.find('>', pos);
  return gt == std::string_view::npos ? html.size() : gt + 1;
}

}  // namespace

std::string resolve_attribute_references(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t amp = value.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(value.substr(pos));
      break;
    }
    out.append(value.substr(pos, amp - pos));
    pos = amp + 1;
    if (pos < value.size() && value[pos] == '#') {
      std::size_t p = pos + 1;
      const bool hex = p < value.size() && (value[p] == 'x' || value[p] == 'X');
      if (hex) ++p;
      const std::size_t digits_start = p;
      std::uint64_t number = 0;
      while (p < value.size() && (hex ? is_hex_digit(value[p]) : is_ascii_digit(value[p]))) {
        const char c = value[p++];
        const unsigned digit = is_ascii_digit(c) ? c - '0' : ascii_lower_char(c) - 'a' + 10;
        if (number <= 0x10FFFF) number = number * (hex ? 16 : 10) + digit;  // beyond that it stays out of range
      }
      if (p == digits_start) {
        out += '&';  // "&#" or "&#x" without digits stays as written
        continue;
      }
      if (p < value.size() && value[p] == ';') ++p;
      append_utf8(out, numeric_reference_value(number));
      pos = p;
      continue;
    }
    auto named = pos < value.size() && is_ascii_alnum(value[pos]) ? match_named_reference(value.substr(pos))
                                                                   : std::nullopt;
    if (!named) {
      out += '&';
      continue;
    }
    const std::size_t end = pos + named->length;
    // Inside an attribute, "&copy=" or "&copyx" is text, not a reference.
    const bool ended = value[end - 1] == ';';
    if (!ended && end < value.size() && (value[end] == '=' || is_ascii_alnum(value[end]))) {
      out += '&';
      continue;
    }
    out.append(named->text);
    pos = end;
  }
  return out;
}

void HtmlTagReader::feed(std::string_view html) {
  const std::size_t n = html.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos || lt + 1 >= n) return;
    const char next = html[lt + 1];
    if (is_ascii_alpha(next)) {
      pos = lt + 1;
      TagScan tag;
      if (!scan_tag(html, pos, tag)) return;
      handle_starttag(tag.name, tag.attributes);
      if (tag.name == "plaintext") return;
      if (is_raw_text_element(tag.name)) {
        const std::size_t end = find_end_tag(html, pos, tag.name);
        if (end == std::string_view::npos) return;
        pos = end;
      }
    } else if (next == '/') {
      if (lt + 2 >= n) return;
      if (is_ascii_alpha(html[lt + 2])) {
        pos = lt + 2;
        TagScan ignored;  // end tags are read like start tags, so a ">" in a quoted value does not end them
        if (!scan_tag(html, pos, ignored)) return;
      } else if (html[lt + 2] == '>') {
        pos = lt + 3;
      } else {
        pos = skip_to_gt(html, lt + 2);
      }
    } else if (next == '!') {
      pos = html.compare(lt, 4, "<!--") == 0 ? skip_comment(html, lt) : skip_to_gt(html, lt + 2);
    } else if (next == '?') {
      pos = skip_to_gt(html, lt + 2);
    } else {
      pos = lt + 1;
    }
  }
}

}  // namespace corvix::support
