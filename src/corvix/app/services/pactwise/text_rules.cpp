// The entry format and the shared ways of reading text members.
#include "corvix/support/json_value_text.h"
#include "corvix/support/text.h"
#include "validators.h"

namespace corvix::app::services::pactwise {

// Builds "location: message" in a single allocation; the 2 reserves room for the ": " separator.
void _add_error(std::vector<std::string>& errors, std::string_view location, std::string_view message) {
  std::string entry;
  entry.reserve(location.size() + 2 + message.size());
  entry.append(location).append(": ").append(message);
  errors.push_back(std::move(entry));
}

// A text counts only if something is left after trimming: "  " is false and " a" is true. A
// printable, non-space first byte proves this without trimming.
bool _is_non_empty_text(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // Most texts start with a printable ASCII character; skip the trim then.
  if (!text.empty() && static_cast<unsigned char>(text[0]) > 0x20 && static_cast<unsigned char>(text[0]) < 0x7F)
    return true;
  return !support::trim(text).empty();
}

// kNull is static, so the reference returned for a missing member stays valid after the call;
// callers keep pointers to it.
const Json& member_of(const Json& value, std::string_view key) {
  static const Json kNull = nullptr;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

std::string normalized_text(const Json& value) { return support::json_normalized_text(value); }

std::string normalized_lower(const Json& value) { return support::json_normalized_lower(value); }

bool is_non_empty_object(const Json& value) { return value.is_object() && !value.empty(); }

bool is_non_empty_array(const Json& value) { return value.is_array() && !value.empty(); }

// No trimming or case folding is done: " json" or "JSON" does not equal "json".
bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

}  // namespace corvix::app::services::pactwise
