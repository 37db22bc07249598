/*
 * Measures and rewrites text for spreadsheet cells and sheet names, counting length in UTF-16 code
 * units as the format does. fit_cell_text cuts an over-long text between whole characters and
 * appends the cut marker. xlsx_cell_text escapes what a cell would misread or cannot hold.
 * valid_sheet_name replaces forbidden characters, trims apostrophes and caps the name at 31 units.
 * head_within serves both the cutting and the sheet-name cap, so neither ever splits a character.
 */
#include <string>

#include "corvix/pricewell/export.h"
#include "corvix/support/text.h"

namespace corvix::pricewell::exports {
namespace {

constexpr std::size_t kSheetNameMax = 31;

// Code points from U+10000 up need a surrogate pair in UTF-16, so they count as two units.
std::size_t utf16_units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  // The loop has no increment of its own: next_code_point moves pos past each character it reads.
  for (std::size_t pos = 0; pos < text.size();) units += utf16_units(support::next_code_point(text, pos));
  return units;
}

// The longest head of `text` of at most `max_units` UTF-16 code units.
std::string_view head_within(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding into a copy means pos moves only once the whole character is known to fit.
    std::size_t next = pos;
    const std::size_t width = utf16_units(support::next_code_point(text, next));
    // For example, with max_units 3 and "ab" followed by an emoji: a and b make 2, the emoji would
    // make 4, so the head is "ab".
    if (units + width > max_units) break;
    units += width;
    pos = next;
  }
  return text.substr(0, pos);
}

}  // namespace

std::string fit_cell_text(std::string_view text, std::size_t max_length) {
  if (utf16_length(text) <= max_length) return std::string(text);
  std::size_t characters = 0;
  // The marker reports code points, not UTF-16 units, so this count can be less than the length
  // compared above.
  for (std::size_t pos = 0; pos < text.size(); ++characters) support::next_code_point(text, pos);
  const std::string marker =
      std::string(CELL_CUT_MARKER_PREFIX) + std::to_string(characters) + std::string(CELL_CUT_MARKER_SUFFIX);
  const std::size_t marker_units = utf16_length(marker);
  // When even the marker does not fit, a plain head is returned without it, so the result never
  // exceeds max_length.
  if (marker_units > max_length) return std::string(head_within(text, max_length));
  // The head gets whatever the marker leaves, so head plus marker is at most max_length units.
  return std::string(head_within(text, max_length - marker_units)) + marker;
}

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "_xHHHH_" (either case of the x) at `pos`.
bool is_character_escape_at(std::string_view text, std::size_t pos) {
  // The size test comes first so that pos + 6 is in range; the caller has already seen '_' at pos.
  if (text.size() - pos < 7 || (text[pos + 1] != 'x' && text[pos + 1] != 'X') || text[pos + 6] != '_') return false;
  for (std::size_t i = pos + 2; i < pos + 6; ++i)
    if (!is_hex_digit(text[i])) return false;
  return true;
}

}  // namespace

std::string xlsx_cell_text(std::string_view text) {
  // NUL, and the lead byte of U+FFFE and U+FFFF.
  static constexpr std::string_view kLookedFor("_\0\xEF", 3);
  std::string out;
  std::size_t done = 0;
  for (std::size_t pos = text.find_first_of(kLookedFor); pos != std::string_view::npos;
       pos = text.find_first_of(kLookedFor, pos + 1)) {
    std::string_view replacement;
    std::size_t width = 1;
    if (text[pos] == '_') {
      // An ordinary underscore stays where it is and is copied later with the text around it.
      if (!is_character_escape_at(text, pos)) continue;
      // Only the leading underscore is replaced (width 1), so "_x0041_" becomes "_x005F_x0041_".
      replacement = "_x005F_";
    } else if (text[pos] == '\0') {
      replacement = "\\u0000";
    } else if (text.substr(pos, 3) == "\xEF\xBF\xBE") {
      replacement = "\\ufffe";
      width = 3;
    } else if (text.substr(pos, 3) == "\xEF\xBF\xBF") {
      replacement = "\\uffff";
      width = 3;
    } else {
      // Other characters whose first byte is EF are left unchanged.
      continue;
    }
    // out stays empty until the first replacement.
    if (out.empty()) out.reserve(text.size() + 16);
    out.append(text, done, pos - done).append(replacement);
    done = pos + width;
  }
  // done stays 0 only when nothing was replaced, because every replacement sets it to at least 1.
  if (done == 0) return std::string(text);
  return out.append(text, done);
}

std::string valid_sheet_name(std::string_view wanted) {
  // Invalid input is decoded lossily first so that next_code_point reads valid UTF-8.
  const std::string text = support::is_valid_utf8(wanted) ? std::string(wanted) : support::decode_utf8_lossy(wanted);
  std::string name;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = support::next_code_point(text, pos);
    const bool forbidden = c < 0x20 || c == 0x7f || c == 0xfffe || c == 0xffff || c == '[' || c == ']' || c == ':' ||
                           c == '*' || c == '?' || c == '/' || c == '\\';
    support::append_utf8(name, forbidden ? U'_' : c);
  }
  const auto strip_apostrophes = [](std::string& s) {
    while (s.starts_with('\'')) s.erase(0, 1);
    while (s.ends_with('\'')) s.pop_back();
  };
  // Stripping before the cut keeps leading apostrophes from using up the 31 units; stripping again
  // removes one that the cut leaves at the end.
  strip_apostrophes(name);
  name = std::string(head_within(name, kSheetNameMax));
  strip_apostrophes(name);
  // An input of only apostrophes, or an empty input, ends here.
  if (name.empty()) return "Sheet";
  // Excel keeps this name for itself.
  if (support::ascii_lower(name) == "history") return name + "_";
  return name;
}

}  // namespace corvix::pricewell::exports
