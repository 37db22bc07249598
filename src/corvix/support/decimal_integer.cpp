/*
 * Both parsers trim the text and read an optional sign themselves. The integer parser walks UTF-8
 * code points, takes digits of any script and single underscores between digits, and clamps on
 * overflow instead of failing. The floating parser passes the unsigned rest to std::from_chars and
 * maps out-of-range results to zero or infinity.
 */
#include "corvix/support/decimal_integer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "corvix/support/text.h"
#include "corvix/support/unicode_engine.h"

namespace corvix::support {

std::optional<std::int64_t> parse_decimal_integer(std::string_view raw) {
  const std::string text = trim(raw);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';

  // Accumulate the magnitude as a negative number, which holds the minimum.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool saturated = false;
  bool any_digit = false;
  bool after_underscore = false;
  while (pos < text.size()) {
    bool valid = true;
    const char32_t c = next_code_point(text, pos, &valid);
    if (!valid) return std::nullopt;
    if (c == '_') {
      if (!any_digit || after_underscore) return std::nullopt;
      after_underscore = true;
      continue;
    }
    // ASCII digits are read directly and other ASCII is rejected without asking the engine; only
    // code points from 0x80 up are looked up.
    const int digit = c >= '0' && c <= '9' ? static_cast<int>(c - '0') : c < 0x80 ? -1 : unicode_engine().decimal_digit(c);
    if (digit < 0) return std::nullopt;
    any_digit = true;
    after_underscore = false;
    if (!saturated) {
      // value*10 - digit stays at or above the minimum exactly when value is at least this
      // quotient, which truncation rounds toward zero. With value -922337203685477580, digit 8
      // still gives the minimum and digit 9 saturates. Later digits are still validated.
      if (value < (kMin + digit) / 10) {
        saturated = true;
      } else {
        value = value * 10 - digit;
      }
    }
  }
  if (!any_digit || after_underscore) return std::nullopt;
  if (negative) return saturated ? kMin : value;
  // A magnitude of 2^63 fits only when negated, so a positive result of that size clamps to the
  // maximum as well.
  if (saturated || value == kMin) return std::numeric_limits<std::int64_t>::max();
  return -value;
}

std::optional<double> parse_decimal_floating(std::string_view raw) {
  const std::string text = trim(raw);
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, and no hexadecimal form in the
  // general format.
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  if (end != rest.data() + rest.size()) return std::nullopt;
  // On overflow from_chars leaves `value` unchanged, so the exponent's sign decides the result:
  // 1e-400 becomes 0 and 1e400 becomes infinity, negated afterwards for a leading "-".
  if (error == std::errc::result_out_of_range) {
    // Too small rounds to zero, too large to infinity, as a reader of the
    // literal would take it.
    const auto e = rest.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && rest.substr(e + 1).starts_with('-');
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace corvix::support
