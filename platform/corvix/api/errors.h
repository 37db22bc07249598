// Error answers of the HTTP API: the REST envelope of a failure, and the
// text of a caught failure that may be shown to a caller.
#pragma once

#include <exception>
#include <string>

#include "corvix/web/framework.h"

namespace corvix::api::errors {

// What a caller reads when a failure's own text may not be shown.
inline constexpr const char* GENERIC_ERROR_MESSAGE = "服务处理失败，请稍后重试";

struct ErrorResponseArgs {
  std::string code;
  std::string message;
  int status_code = 400;
};

// A JSON response with `status_code` and the envelope {"success": false,
// "data": null, "error": {"code", "message"}}.
corvix::web::Response error_response(const ErrorResponseArgs& args);

// The text of `error` fit for a caller: the message of the project's coded
// errors (product-data and remote-service errors, whose messages are
// written for people and hold no secret), credentials redacted all the
// same; GENERIC_ERROR_MESSAGE for every other failure, whose text may name
// paths, hosts or internals.
std::string safe_exception_message(const std::exception_ptr& error);

// The unqualified class name of `error` ("PricewellConfigError",
// "system_error"), the code of a failure answered without a code of its own.
std::string exception_type_name(const std::exception_ptr& error);

}  // namespace corvix::api::errors
