/*
 * Turns the result envelope of a run into the HTTP answer. A success envelope goes out as 200. Any
 * other envelope takes its status from the error's code through status_for_code, and a 429 may
 * gain a Retry-After header from the error's retry_after_seconds. The body is always the envelope
 * itself, rendered on the blocking pool.
 */
#include <stdexcept>

#include "corvix/api/routers/pricewell.h"
#include "corvix/mcp/instrumentation.h"
#include "corvix/support/json_value_text.h"

namespace corvix::api::routers::pricewell {
namespace {

// A header value must not carry CR, LF or any other control character:
// such a value could end the header and forge others.
bool fit_for_header(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x00–0x1F and DEL are refused, while bytes from 0x80 up pass, so UTF-8 text is kept.
    // "30" passes; "30\r\nX: y" fails at the CR.
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

int status_for_code(std::string_view code) {
  // A linear scan in which the first match wins: "PRICEWELL_RATE_LIMITED" gives 429, and "" or an
  // unknown code falls through to 200.
  for (const auto& [known, status] : STATUS_BY_CODE)
    if (known == code) return status;
  return 200;
}

corvix::web::Response _pricewell_result_response(Json result) {
  if (!result.is_object())
    throw std::invalid_argument(std::string("a run's result must be an object, not ") + result.type_name());
  // Success is checked first, so a success envelope is 200 whatever its "error" member holds.
  if (corvix::mcp::instrumentation::is_success_envelope(result)) {
    corvix::web::Response ok = corvix::web::JsonResponse(std::move(result));
    ok.render_in_threadpool = true;
    return ok;
  }
  // The lookups fall back to this empty object when "error" is missing or not an object, so both
  // finds below simply miss.
  static const Json no_error = Json::object();
  const auto found = result.find("error");
  const Json& error = found != result.end() && found->is_object() ? *found : no_error;
  const auto code_member = error.find("code");
  // An absent or non-present code becomes "", which matches no entry: {"error": {"code":
  // "PRICEWELL_FORBIDDEN"}} gives 403, while {"error": {}} gives 200.
  const std::string code = code_member != error.end() && corvix::support::json_is_present(*code_member)
                               ? corvix::support::json_value_text(*code_member)
                               : "";
  const int status = status_for_code(code);
  corvix::web::HeaderPairs headers;
  const auto retry = error.find("retry_after_seconds");
  // A null or missing retry time adds no header, and a value unfit for a header is dropped while
  // the 429 still goes out.
  if (status == 429 && retry != error.end() && !retry->is_null()) {
    std::string value = corvix::support::json_value_text(*retry);
    if (fit_for_header(value)) headers.emplace_back("retry-after", std::move(value));
  }
  corvix::web::Response answer = corvix::web::JsonResponse(std::move(result), status, std::move(headers));
  answer.render_in_threadpool = true;
  return answer;
}

}  // namespace corvix::api::routers::pricewell
