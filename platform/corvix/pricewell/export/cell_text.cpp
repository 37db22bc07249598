#include <string>

#include "corvix/pricewell/export.h"
#include "corvix/support/text.h"

namespace corvix::pricewell::exports {
namespace {

constexpr std::size_t kSheetNameMax = 31;

std::size_t utf16_units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += utf16_units(support::next_code_point(text, pos));
  return units;
}

// The longest head of `text` of at most `max_units` UTF-16 code units.
std::string_view head_within(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const std::size_t width = utf16_units(support::next_code_point(text, next));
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
  for (std::size_t pos = 0; pos < text.size(); ++characters) support::next_code_point(text, pos);
  const std::string marker =
      std::string(CELL_CUT_MARKER_PREFIX) + std::to_string(characters) + std::string(CELL_CUT_MARKER_SUFFIX);
  const std::size_t marker_units = utf16_length(marker);
  if (marker_units > max_length) return std::string(head_within(text, max_length));
  return std::string(head_within(text, max_length - marker_units)) + marker;
}

std::string valid_sheet_name(std::string_view wanted) {
  const std::string text = support::is_valid_utf8(wanted) ? std::string(wanted) : support::decode_utf8_lossy(wanted);
  std::string name;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = support::next_code_point(text, pos);
    const bool forbidden = c < 0x20 || c == 0x7f || c == '[' || c == ']' || c == ':' || c == '*' || c == '?' ||
                           c == '/' || c == '\\';
    support::append_utf8(name, forbidden ? U'_' : c);
  }
  const auto strip_apostrophes = [](std::string& s) {
    while (s.starts_with('\'')) s.erase(0, 1);
    while (s.ends_with('\'')) s.pop_back();
  };
  strip_apostrophes(name);
  name = std::string(head_within(name, kSheetNameMax));
  strip_apostrophes(name);
  if (name.empty()) return "Sheet";
  // Excel keeps this name for itself.
  if (support::ascii_lower(name) == "history") return name + "_";
  return name;
}

}  // namespace corvix::pricewell::exports
