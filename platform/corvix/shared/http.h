// Reading the replies of the platform's back end.
#pragma once

#include <optional>
#include <string>

#include "corvix/support/json.h"

namespace corvix::shared::http {

// The error text a back-end reply carries: the first of the members
// "message", "msg", "error_message", "errmsg", "error_description", "error"
// and "detail" that holds a text with something besides white space, or the
// "message" of an "error" or "detail" object. nullopt when there is none or
// `payload` is not an object. The text is returned unchanged.
std::optional<std::string> extract_error_message(const ::corvix::support::Json& payload);

}  // namespace corvix::shared::http
