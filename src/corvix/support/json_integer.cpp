// Integers of any size in the JSON value, and numbers compared by value
// (support/json.h).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "corvix/support/json.h"

namespace corvix::support {
namespace {

bool is_integer_literal(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || (digits[0] == '0' && digits.size() > 1)) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A signed decimal integer without leading zeros, "-0" never.
struct Decimal {
  bool negative = false;
  std::string_view magnitude;
};

Decimal decimal_of(std::string_view digits) {
  Decimal d;
  d.negative = digits.starts_with('-');
  d.magnitude = d.negative ? digits.substr(1) : digits;
  if (d.magnitude == "0") d.negative = false;
  return d;
}

std::strong_ordering compare_decimals(const Decimal& a, const Decimal& b) {
  if (a.negative != b.negative) return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  std::strong_ordering magnitude = a.magnitude.size() <=> b.magnitude.size();
  if (magnitude == 0) magnitude = a.magnitude.compare(b.magnitude) <=> 0;
  if (!a.negative) return magnitude;
  return magnitude == 0 ? magnitude : (magnitude < 0 ? std::strong_ordering::greater : std::strong_ordering::less);
}

// The decimal text of an integer value (of any width) or of a whole double,
// written into `buffer` when it is not held already. REQUIRES: a whole,
// finite double when `value` is one.
std::string_view integer_text(const Json& value, std::string& buffer) {
  if (json_is_big_integer(value)) return json_big_integer_digits(value);
  char digits[32];
  if (value.is_number_unsigned()) {
    buffer.assign(digits, std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr);
  } else if (value.is_number_integer()) {
    buffer.assign(digits, std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr);
  } else {
    // Exact: every whole double is printed digit for digit.
    char whole[400];
    const int n = std::snprintf(whole, sizeof whole, "%.0f", value.get<double>());
    buffer.assign(whole, static_cast<std::size_t>(n));
  }
  return buffer;
}

std::partial_ordering compare_integers(const Json& a, const Json& b) {
  std::string a_buffer, b_buffer;
  return compare_decimals(decimal_of(integer_text(a, a_buffer)), decimal_of(integer_text(b, b_buffer)));
}

// An integer against a double.
std::partial_ordering compare_integer_with(const Json& integer, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (std::isinf(d)) return d > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  const double whole = std::floor(d);
  const std::partial_ordering order = compare_integers(integer, Json(whole));
  // Past the whole part of a fraction, an integer is above the double.
  if (whole != d && order == 0) return std::partial_ordering::less;
  if (whole != d && order > 0) return std::partial_ordering::greater;
  return order;
}

std::partial_ordering reversed(std::partial_ordering order) {
  if (order < 0) return std::partial_ordering::greater;
  if (order > 0) return std::partial_ordering::less;
  return order;
}

}  // namespace

Json json_integer(std::string_view literal) {
  if (!is_integer_literal(literal)) throw std::invalid_argument("not a JSON integer: " + std::string(literal));
  const char* begin = literal.data();
  const char* end = begin + literal.size();
  if (literal.starts_with('-')) {
    std::int64_t value = 0;
    if (std::from_chars(begin, end, value).ec == std::errc()) return Json(value);
  } else {
    std::uint64_t value = 0;
    if (std::from_chars(begin, end, value).ec == std::errc()) return Json(value);
  }
  return Json::binary(Json::binary_t::container_type(begin, end), kBigIntegerSubtype);
}

std::optional<double> json_number_as_double(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!json_is_big_integer(value)) return std::nullopt;
  // Rounded as the library's reader rounds it.
  return std::strtod(std::string(json_big_integer_digits(value)).c_str(), nullptr);
}

std::partial_ordering compare_json_numbers(const Json& a, const Json& b) {
  const bool a_float = a.is_number_float(), b_float = b.is_number_float();
  if (a_float && b_float) return a.get<double>() <=> b.get<double>();
  if (b_float) return compare_integer_with(a, b.get<double>());
  if (a_float) return reversed(compare_integer_with(b, a.get<double>()));
  // Common widths need no text.
  if (!json_is_big_integer(a) && !json_is_big_integer(b)) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() <=> b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() <=> b.get<std::int64_t>();
  }
  return compare_integers(a, b);
}

}  // namespace corvix::support
