/*
 * Decides per request whether cross-origin headers are sent. cors_headers_for_scope reads the
 * Origin header from the request scope and asks is_allowed_origin, which reads the environment
 * list again on every call and compares each entry exactly.
 */
#include "corvix/api/cors.h"

#include <cstdlib>
#include <string>

#include "corvix/support/text.h"

namespace corvix::api::cors {

bool is_allowed_origin(std::string_view origin) {
  // An empty Origin is refused before the environment is read.
  if (origin.empty()) return false;
  const char* raw = std::getenv(CORS_ALLOW_ORIGINS_ENV);
  if (!raw) return false;
  for (const std::string& allowed : corvix::support::split_list(raw)) {
    if (allowed == origin) return true;
  }
  return false;
}

corvix::http::HeaderPairs cors_headers_for_scope(const corvix::support::Json& scope) {
  const std::optional<std::string> origin = corvix::http::scope_header(scope, "origin");
  if (!origin || !is_allowed_origin(*origin)) return {};
  return {{"access-control-allow-origin", *origin}, {"access-control-allow-credentials", "true"}, {"vary", "Origin"}};
}

}  // namespace corvix::api::cors
