// Cross-origin headers of the web API and the MCP HTTP transport.
//
// The allow-list is the environment variable CORVIX_CORS_ALLOW_ORIGINS:
// origins ("https://app.example.com") separated by commas, read at each
// call. A request whose Origin header is on the list gets the headers that
// let the browser read the answer, the Origin echoed (never "*", so that
// credentials may travel); any other request gets none.
#pragma once

#include <string_view>

#include "corvix/http/server.h"
#include "corvix/support/json.h"

namespace corvix::api::cors {

inline constexpr const char* CORS_ALLOW_ORIGINS_ENV = "CORVIX_CORS_ALLOW_ORIGINS";

// True when `origin` is on the list (compared exactly).
bool is_allowed_origin(std::string_view origin);

// For an allowed origin: access-control-allow-origin (the origin),
// access-control-allow-credentials "true", vary "Origin", in this order;
// else an empty list.
corvix::http::HeaderPairs cors_headers_for_scope(const corvix::support::Json& scope);

}  // namespace corvix::api::cors
