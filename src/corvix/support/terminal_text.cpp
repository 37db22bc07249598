#include "corvix/support/terminal_text.h"

#include "corvix/support/text.h"

namespace corvix::support {
namespace {

bool is_terminal_control(char32_t c) {
  if (c == U'\t' || c == U'\n') return false;
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Reorders what a terminal shows around it, so that a name can read as
// another one.
bool is_bidi_control(char32_t c) { return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069); }

void append_code_point(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
}

}  // namespace

std::string visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    bool valid = true;
    const char32_t c = next_code_point(text, pos, &valid);
    if (!valid) {
      for (std::size_t i = start; i < pos; ++i) append_hex_escape(out, static_cast<unsigned char>(text[i]));
    } else if (is_terminal_control(c)) {
      // C0 and C1 controls: one byte's worth.
      append_hex_escape(out, static_cast<unsigned char>(c));
    } else if (is_bidi_control(c)) {
      append_code_point(out, c);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace corvix::support
