// How the API client talks to the product-data API, apart from the transport:
// the request URL, the header that carries the key, and the reading of a
// reply into a JSON object or a PricewellApiError.
//
// The key goes in the "Authorization: Bearer <key>" header only; nothing
// here puts it into a URL, and every text taken from a reply has the key
// removed before it can reach an error message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvix/pricewell/domain/exceptions.h"
#include "corvix/support/json.h"

namespace corvix::pricewell::api {

using Json = ::corvix::support::Json;

// The endpoint of token-status reads.
inline constexpr std::string_view TOKEN_STATUS_ENDPOINT = "/token";

// "<base><endpoint>?<query>": members in their order, null ones left out;
// text as it is, integers in decimal, other numbers in their shortest form,
// true and false as 1 and 0, a list of plain values comma-separated, an
// object or a list holding one as compact JSON; every name and value
// percent-encoded (all but ASCII letters, digits and "-._~"). The endpoint
// must start with "/" and hold only ASCII letters, digits, "/", "-" and "_",
// without an empty, "." or ".." segment; `params` must be an object or null.
// Throws std::invalid_argument otherwise.
std::string request_url(std::string_view base_url, std::string_view endpoint, const Json& params);

// The value of the Authorization header for `api_key`.
std::string authorization_header(std::string_view api_key);

// `text` with `api_key` masked ("***") wherever it occurs, when it is long
// enough to be masked at all (support/secret_mask.h): a shorter key is left
// as it stands, as it would mask words.
std::string redact_key(std::string text, std::string_view api_key);

struct Reply {
  int status = 0;
  std::string body;
  std::optional<std::string> retry_after;  // the Retry-After header
};

// The JSON object of a 2xx reply. A 2xx reply whose body is not a JSON
// object is PRICEWELL_BAD_RESPONSE; any other status is the error of
// api_error_for(). Throws PricewellApiError.
Json read_reply(const Reply& reply, std::string_view api_key);

// The error of a non-2xx reply: its code by status (401 AUTH_ERROR, 402
// QUOTA_INSUFFICIENT, 403 FORBIDDEN, 404 NOT_FOUND, 429 RATE_LIMITED, other
// 4xx BAD_REQUEST, 5xx and anything else SERVER_ERROR), a Chinese message
// ending in the reply's own error message (white space collapsed, cut to
// 300 characters, the key removed) when it gives one, and the retry time:
// the Retry-After header in seconds, else the reply's "refillIn"
// milliseconds rounded up to seconds.
domain::PricewellApiError api_error_for(const Reply& reply, std::string_view api_key);

// The error of a call that got no reply.
domain::PricewellApiError timeout_error(std::chrono::duration<double> limit);
domain::PricewellApiError network_error(std::string_view detail, std::string_view api_key);
// The error of a reply whose body grew past `limit` bytes: BAD_RESPONSE.
domain::PricewellApiError reply_too_large_error(std::uint64_t limit);

}  // namespace corvix::pricewell::api
