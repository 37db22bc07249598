// The "present value" rule of the migration records.
//
// A member counts as present when it exists and its value is none of null,
// false, numeric zero, the empty text, an empty array or an empty object. A
// text of blanks only is present. The gates, the status record and the id
// resolution all read members this way.
#pragma once

#include "corvix/support/json.h"
#include <string_view>

namespace corvix::app::services::migration {

using Json = ::corvix::support::Json;

// The rule for a value.
bool is_present_value(const Json& value);

// The rule for a member of `object`; false when `object` is not an object or
// lacks the member.
bool has_present_member(const Json& object, std::string_view key);

// The member when it is present and an object; otherwise a shared empty
// object, so a missing record reads as one without members.
const Json& object_member(const Json& object, std::string_view key);

}  // namespace corvix::app::services::migration
