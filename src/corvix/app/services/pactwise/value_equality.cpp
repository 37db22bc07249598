// Equality of JSON values for the structure evidence, without recursion.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "validators.h"

namespace corvix::app::services::pactwise {
namespace {

using T = Json::value_t;

bool is_number(const Json& v) { return support::json_is_number(v); }

// An integer and a double are equal only when the double is exactly that
// integer: converting the integer to double would call 2^53 + 1 equal to
// 2^53.
bool integer_equals_double(const Json& integer, double d) {
  // Infinities, NaN and fractional doubles never equal an integer: 3.5 against 3 is false.
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (integer.type() == T::number_unsigned) {
    // The bound is 2^64. The range check comes before the cast because converting an out-of-range
    // double to an integer is undefined behaviour; negatives can never equal an unsigned value.
    if (d < 0.0 || d >= 18446744073709551616.0) return false;
    return integer.get<std::uint64_t>() == static_cast<std::uint64_t>(d);
  }
  // The signed range is [-2^63, 2^63); both bounds are exactly representable as doubles.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return integer.get<std::int64_t>() == static_cast<std::int64_t>(d);
}

bool numbers_equal(const Json& a, const Json& b) {
  // If either side is a big integer as support sees it, support::compare_json_numbers decides, and
  // a result of zero means equal.
  if (support::json_is_big_integer(a) || support::json_is_big_integer(b)) return support::compare_json_numbers(a, b) == 0;
  const bool a_float = a.type() == T::number_float;
  const bool b_float = b.type() == T::number_float;
  if (a_float && b_float) return a.get<double>() == b.get<double>();
  if (a_float) return integer_equals_double(b, a.get<double>());
  if (b_float) return integer_equals_double(a, b.get<double>());
  const bool a_unsigned = a.type() == T::number_unsigned;
  const bool b_unsigned = b.type() == T::number_unsigned;
  if (a_unsigned == b_unsigned)
    return a_unsigned ? a.get<std::uint64_t>() == b.get<std::uint64_t>() : a.get<std::int64_t>() == b.get<std::int64_t>();
  // Mixed signedness: a negative signed value never equals an unsigned one. A plain cast would
  // call -1 equal to 18446744073709551615.
  const Json& s = a_unsigned ? b : a;
  const Json& u = a_unsigned ? a : b;
  const std::int64_t signed_value = s.get<std::int64_t>();
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

// Objects of this many members or more are matched through a hash index
// rather than by the linear look-up of the ordered object.
constexpr std::size_t kIndexedObjectSize = 32;

}  // namespace

// Works through a stack of pairs still to compare and returns false at the first mismatch. Numbers
// are handled before the type check because an integer and a float have different JSON types: 1
// equals 1.0, but 1 never equals "1".
bool json_values_equal(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (is_number(*x) || is_number(*y)) {
      if (!is_number(*x) || !is_number(*y) || !numbers_equal(*x, *y)) return false;
      continue;
    }
    // Apart from numbers, the two values must have exactly the same kind; null never equals false
    // or "".
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case T::null: break;
      case T::boolean:
        if (x->get<bool>() != y->get<bool>()) return false;
        break;
      case T::string:
        if (x->get_ref<const std::string&>() != y->get_ref<const std::string&>()) return false;
        break;
      case T::array: {
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      }
      case T::object: {
        if (x->size() != y->size()) return false;
        // Because the sizes match and object keys are unique, finding every key of x in y proves
        // the key sets are equal.
        if (x->size() < kIndexedObjectSize) {
          for (auto it = x->begin(); it != x->end(); ++it) {
            auto other = y->find(it.key());
            if (other == y->end()) return false;
            pending.emplace_back(&it.value(), &*other);
          }
        } else {
          // The string_view keys point into y's own keys, which stay valid for as long as y is not
          // changed during the comparison.
          std::unordered_map<std::string_view, const Json*> index;
          index.reserve(y->size());
          for (auto it = y->begin(); it != y->end(); ++it) index.emplace(it.key(), &it.value());
          for (auto it = x->begin(); it != x->end(); ++it) {
            auto other = index.find(it.key());
            if (other == index.end()) return false;
            pending.emplace_back(&it.value(), other->second);
          }
        }
        break;
      }
      default:
        if (*x != *y) return false;  // other binary values never come from a parsed document
        break;
    }
  }
  return true;
}

}  // namespace corvix::app::services::pactwise
