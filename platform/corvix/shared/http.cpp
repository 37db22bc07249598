/*
 * Finds the error text in a decoded back-end reply by trying a fixed list of members in priority
 * order.
 */
#include "corvix/shared/http.h"

#include <array>
#include <string_view>

#include "corvix/support/text.h"

namespace corvix::shared::http {
namespace {

using ::corvix::support::Json;

std::optional<std::string> non_blank_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (::corvix::support::trim(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> extract_error_message(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  constexpr std::array<std::string_view, 7> kKeys{"message", "msg",   "error_message", "errmsg",
                                                  "error_description", "error", "detail"};
  for (const auto key : kKeys) {
    const auto it = payload.find(std::string(key));
    if (it == payload.end()) continue;
    // A blank or non-text member does not end the search: {"message": " ", "error": {"message":
    // "bad key"}} gives "bad key". Any listed member that holds an object is searched for its own
    // "message".
    if (auto text = non_blank_text(*it)) return text;
    if (it->is_object()) {
      const auto inner = it->find("message");
      if (inner != it->end())
        if (auto text = non_blank_text(*inner)) return text;
    }
  }
  return std::nullopt;
}

}  // namespace corvix::shared::http
