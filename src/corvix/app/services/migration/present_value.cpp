/*
 * Applies the present-value rule to values and object members; the member helpers first check that
 * they were given an object, so callers can probe any Json value.
 */
#include "corvix/app/services/migration/present_value.h"

#include "corvix/support/json_value_text.h"

namespace corvix::app::services::migration {

bool is_present_value(const Json& value) { return support::json_is_present(value); }

bool has_present_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && is_present_value(*it);
}

const Json& object_member(const Json& object, std::string_view key) {
  // A function-local static, so the returned reference stays valid after the call and every miss
  // shares one empty object.
  static const Json kEmpty = Json::object();
  if (!object.is_object()) return kEmpty;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return kEmpty;
  return *it;
}

}  // namespace corvix::app::services::migration
