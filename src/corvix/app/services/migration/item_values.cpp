/*
 * Reads coverage items of any JSON shape without failing, and compares JSON values by one total
 * order. compare ranks each value's kind: null, boolean, number, string, array, object, then
 * anything else. Only values of equal rank are compared further: numbers by value across integer,
 * unsigned, float and big-integer forms, arrays element by element, and objects by their members
 * sorted by key. same_json_value and JsonValueLess both reduce to compare, so equality and map
 * ordering always agree. The accessors fall back to a static empty object or a static null rather
 * than throwing.
 */
#include "corvix/app/services/migration/item_values.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "corvix/app/services/migration/present_value.h"
#include "corvix/support/json_value_text.h"

namespace corvix::app::services::migration {
namespace {

using T = Json::value_t;

// Rank of a kind in the order of JsonValueLess; all numbers share one rank.
int kind_rank(const Json& v) {
  switch (v.type()) {
    case T::null: return 0;
    case T::boolean: return 1;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return 2;
    case T::string: return 3;
    case T::array: return 4;
    case T::object: return 5;
    // A binary value that support::json_is_big_integer recognises ranks with the numbers, so it
    // compares by value against 5 or 5.0; any other binary value ranks last.
    case T::binary: return support::json_is_big_integer(v) ? 2 : 6;
    default: return 6;
  }
}

// -1, 0, 1 for numbers of any representation, exact for integers.
int compare_numbers(const Json& a, const Json& b) {
  // Big integers go to support::compare_json_numbers, whose partial_ordering is folded to -1, 0 or
  // 1; an unordered result falls through both tests to 0.
  if (support::json_is_big_integer(a) || support::json_is_big_integer(b)) {
    const std::partial_ordering order = support::compare_json_numbers(a, b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  // A float on either side makes both sides doubles, which is how 1 and 1.0 come out equal.
  if (a.is_number_float() || b.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  // Only signed integers can be negative, so signs are settled first and a negative int64 is never
  // read as uint64: -1 against 3 returns -1 at once. Two non-negative integers of either kind then
  // compare as uint64.
  const bool a_neg = a.is_number_integer() && a.get<std::int64_t>() < 0;
  const bool b_neg = b.is_number_integer() && b.get<std::int64_t>() < 0;
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  if (a_neg) {
    const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
  return x < y ? -1 : (y < x ? 1 : 0);
}

int compare(const Json& a, const Json& b);

// Objects compare as their members sorted by key.
std::vector<std::pair<std::string_view, const Json*>> sorted_members(const Json& object) {
  std::vector<std::pair<std::string_view, const Json*>> out;
  out.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) out.emplace_back(it.key(), &it.value());
  // Keys of one object are unique, so the sorted order is fully determined; the views point into
  // `object`, which must outlive the result.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

int compare(const Json& a, const Json& b) {
  const int ra = kind_rank(a), rb = kind_rank(b);
  // Different kinds order by rank alone: true sorts before any number, and any number before any
  // string.
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.type()) {
    case T::null: return 0;
    case T::boolean: return static_cast<int>(a.get<bool>()) - static_cast<int>(b.get<bool>());
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return compare_numbers(a, b);
    // A big-integer binary may meet an ordinary number of the same rank here or in the number
    // cases; compare_numbers handles that mix. Other binary values all compare equal.
    case T::binary: return kind_rank(a) == 2 ? compare_numbers(a, b) : 0;
    case T::string: {
      const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case T::array: {
      // The first differing element decides; otherwise the shorter array is smaller, so [1] < [1,
      // 0].
      for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (const int c = compare(a[i], b[i])) return c;
      }
      return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
    case T::object: {
      const auto x = sorted_members(a), y = sorted_members(b);
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        // A differing key at the same sorted position decides before any value does: {"a": 9} <
        // {"b": 0} because "a" < "b".
        if (x[i].first != y[i].first) return x[i].first < y[i].first ? -1 : 1;
        if (const int c = compare(*x[i].second, *y[i].second)) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    default: return 0;
  }
}

}  // namespace

const Json& item_object(const Json& item) {
  // A static empty object is returned by reference, so a reference to it stays valid after the
  // call returns.
  static const Json kEmpty = Json::object();
  return item.is_object() ? item : kEmpty;
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull = nullptr;
  const Json* v = find_member(object, key);
  return v ? *v : kNull;
}

std::string item_label(const Json& item) {
  if (!has_present_member(item, "id")) return "<missing-id>";
  return shown_text(item["id"]);
}

bool is_dynamic(const Json& item) {
  const Json* v = find_member(item, "dynamic");
  return v && v->is_boolean() && v->get<bool>();
}

bool is_finished(const Json& item) {
  const Json* v = find_member(item, "status");
  return v && v->is_string() && v->get_ref<const std::string&>() == "已完成";
}

std::string shown_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : support::json_value_text(value);
}

bool same_json_value(const Json& a, const Json& b) { return compare(a, b) == 0; }

bool JsonValueLess::operator()(const Json& a, const Json& b) const { return compare(a, b) < 0; }

void drop_repeats(std::vector<std::string>& texts) {
  std::unordered_set<std::string_view> seen;
  // Every keeper is marked while all strings are still in place, because `seen` holds views into
  // `texts`. For {a, b, a, c}, keep becomes {1, 1, 0, 1}, and the compaction below leaves {a, b,
  // c}.
  std::vector<bool> keep(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) keep[i] = seen.insert(texts[i]).second;
  seen.clear();  // its views end with the moves below
  std::size_t out = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!keep[i]) continue;
    // out never passes i, so a move only overwrites an entry already moved or dropped; out == i
    // skips self-moves.
    if (out != i) texts[out] = std::move(texts[i]);
    ++out;
  }
  texts.resize(out);
}

}  // namespace corvix::app::services::migration
