/*
 * Builds the REST failure envelope, and turns a caught exception_ptr into text a caller may see or
 * into a class name. Both helpers rethrow the pointer and match it in catch clauses.
 */
#include "corvix/api/errors.h"

#include "corvix/pricewell/domain/exceptions.h"
#include "corvix/shared/exceptions.h"
#include "corvix/support/redact.h"
#include "corvix/support/type_name.h"

namespace corvix::api::errors {

using corvix::support::Json;

corvix::web::Response error_response(const ErrorResponseArgs& args) {
  Json error = Json::object();
  error["code"] = args.code;
  error["message"] = args.message;
  Json body = Json::object();
  body["success"] = false;
  body["data"] = nullptr;
  body["error"] = std::move(error);
  return corvix::web::JsonResponse(std::move(body), args.status_code);
}

std::string safe_exception_message(const std::exception_ptr& error) {
  try {
    // The two coded families keep their messages, still passed through credential redaction. Any
    // other exception, std or not, gets the generic text.
    std::rethrow_exception(error);
  } catch (const corvix::pricewell::domain::PricewellError& coded) {
    return corvix::support::redact_credentials(coded.message());
  } catch (const corvix::shared::exceptions::RemoteError& remote) {
    return corvix::support::redact_credentials(remote.message());
  } catch (...) {
    return GENERIC_ERROR_MESSAGE;
  }
}

std::string exception_type_name(const std::exception_ptr& error) {
  try {
    // Rethrown because the type-name helper reads the exception currently being handled, which
    // only exists inside a catch block.
    std::rethrow_exception(error);
  } catch (...) {
    return corvix::support::current_exception_type_name();
  }
}

}  // namespace corvix::api::errors
