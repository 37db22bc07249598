// Reading a number that a person (or a loosely typed reply) wrote as text,
// such as an environment variable.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvix::support {

// Parses a decimal integer: white space (is_unicode_space) around it, an
// optional "+" or "-", then one or more decimal digits of any script
// (Unicode category Nd), a single "_" allowed between two digits. Anything
// else (a decimal point, an exponent, a base prefix, an inner blank, nothing
// but blanks) gives nullopt. A value beyond the range of int64_t comes back
// as the nearest limit.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text);

// Parses a decimal floating-point literal: white space (is_unicode_space)
// around it, an optional "+" or "-", then ASCII digits with an optional
// point and exponent ("1500", " 1.5e3 ", ".5"), or "inf", "infinity" or
// "nan" in any letter case. Anything else (a base prefix, an inner blank,
// "_", other scripts' digits, nothing but blanks) gives nullopt. A value
// beyond the range of double comes back as an infinity of its sign.
std::optional<double> parse_decimal_floating(std::string_view text);

}  // namespace corvix::support
