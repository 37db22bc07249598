// How the gates, the status and the documents read coverage items.
//
// Hand-edited matrices (Schema v1 ones are loaded without member checks) may
// hold items that are not objects, ids that are numbers, arrays or objects,
// and members of any JSON kind. Everything here reads such values without
// failing: a non-object item reads as one without members, and values are
// compared as JSON values, never by their C++ representation.
#pragma once

#include "corvix/support/json.h"
#include <string>
#include <string_view>
#include <vector>

namespace corvix::app::services::migration {

using Json = ::corvix::support::Json;

// `item` when it is an object, else an empty object.
const Json& item_object(const Json& item);

// The member, or nullptr when `object` lacks it (or is no object).
const Json* find_member(const Json& object, std::string_view key);

// The member, or null when `object` lacks it (or is no object).
const Json& member_or_null(const Json& object, std::string_view key);

// The item's id as people see it in problems: its text form when present,
// else "<missing-id>".
std::string item_label(const Json& item);

// `dynamic` is exactly the boolean true.
bool is_dynamic(const Json& item);

// `status` is exactly "已完成".
bool is_finished(const Json& item);

// A text as itself, any other value in its text form (numbers in decimal,
// true as "True", null as "None").
std::string shown_text(const Json& value);

// Equality of JSON values: object members compared whatever their order,
// numbers by value (1 equals 1.0), booleans never equal to numbers.
bool same_json_value(const Json& a, const Json& b);

// A total order consistent with same_json_value, for use as a map key.
struct JsonValueLess {
  bool operator()(const Json& a, const Json& b) const;
};

// Keeps the first occurrence of every text, in order.
void drop_repeats(std::vector<std::string>& texts);

}  // namespace corvix::app::services::migration
