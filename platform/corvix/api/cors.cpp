#include "corvix/api/cors.h"

#include <cstdlib>
#include <string>

#include "corvix/support/text.h"

namespace corvix::api::cors {

bool is_allowed_origin(std::string_view origin) {
  if (origin.empty()) return false;
  const char* raw = std::getenv(CORS_ALLOW_ORIGINS_ENV);
  if (!raw) return false;
  const std::string_view list = raw;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string allowed = corvix::support::trim(list.substr(start, comma - start));
    if (!allowed.empty() && allowed == origin) return true;
    start = comma + 1;
  }
  return false;
}

corvix::http::HeaderPairs cors_headers_for_scope(const corvix::support::Json& scope) {
  const std::optional<std::string> origin = corvix::http::scope_header(scope, "origin");
  if (!origin || !is_allowed_origin(*origin)) return {};
  return {{"access-control-allow-origin", *origin}, {"access-control-allow-credentials", "true"}, {"vary", "Origin"}};
}

}  // namespace corvix::api::cors
