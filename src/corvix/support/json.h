// The project's one JSON value type. Objects keep their members in insertion
// order (key order is part of every record's contract) and find them through
// a hash index once they grow past a few members (support/json_object.h);
// integers and numbers with a fraction stay apart. Every target names JSON
// values through this alias, never through the library directly; the
// library's whole interface (operator[], at, find, contains, items(),
// push_back, is_*, get<>) works on it.
//
// Integers beyond 64 bits keep their digits. The library holds an integer in
// 64 bits and reads a longer one as a double, which loses digits (an API's
// 123456789012345678901234567890 came back as 1.2345678901234568e+29). A
// value is a type tag and an 8-byte union whose only owning members point to
// an object, an array, a text or a binary value: a wider number type would
// grow every value, and an 8-byte number class cannot own its digits (the
// union copies it bit for bit and never destroys it). So such an integer is a
// binary value holding its decimal text ("-" first when negative; JSON writes
// each integer one way only) under kBigIntegerSubtype, which nothing else
// uses: JSON text never yields a binary value. Ordinary values keep their
// size and form, and the reader does nothing more until a number does not
// fit. The writers (json_text.h, json_value_text.h) write the digits;
// equality compares them, so two such integers are equal exactly when their
// digits are; compare_json_numbers() orders every kind of number by value.
// What the library alone says of such a value: type() is value_t::binary and
// is_number() false, so code that reads numbers as quantities (counts,
// prices, times) must ask json_number_as_double(), which reads it as the
// double it was read as before; json_is_number() and json_is_integer()
// count it in.
#pragma once

#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "corvix/support/json_object.h"

namespace corvix::support {

using Json = nlohmann::basic_json<OrderedObject>;

// The binary subtype that marks an integer beyond 64 bits ("bigint").
inline constexpr std::uint64_t kBigIntegerSubtype = 0x626967696e74;

// True for an integer that does not fit in 64 bits.
inline bool json_is_big_integer(const Json& value) noexcept {
  if (!value.is_binary()) return false;
  const Json::binary_t& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kBigIntegerSubtype;
}

// Its decimal digits as read, "-" first when negative.
// REQUIRES: json_is_big_integer(value).
inline std::string_view json_big_integer_digits(const Json& value) noexcept {
  const Json::binary_t& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Any number: is_number(), or an integer beyond 64 bits.
inline bool json_is_number(const Json& value) noexcept { return value.is_number() || json_is_big_integer(value); }

// Any integer: is_number_integer() (signed or unsigned), or one beyond 64
// bits.
inline bool json_is_integer(const Json& value) noexcept {
  return value.is_number_integer() || json_is_big_integer(value);
}

// Any number's value as the nearest double, an integer beyond 64 bits
// included: for code that reads numbers as quantities. Nothing for any other
// value.
std::optional<double> json_number_as_double(const Json& value);

// The integer a JSON integer literal names ("-" optional, then "0" or digits
// without a leading zero), as the reader makes it: unsigned when it fits in
// 64 bits and is not negative, signed when negative and it fits, else the
// digits. Throws std::invalid_argument for any other text.
Json json_integer(std::string_view literal);

// The order of two numbers of any kind by value, exact across kinds (2^53 + 1
// is above the double 2^53, 10^30 differs from the double 1e30); unordered
// when either is NaN. REQUIRES: json_is_number() of both.
std::partial_ordering compare_json_numbers(const Json& a, const Json& b);

}  // namespace corvix::support
