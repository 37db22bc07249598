#include "corvix/api/cors.h"

#include <cstdlib>
#include <string>

#include "corvix/support/text.h"

namespace corvix::api::cors {

corvix::http::HeaderPairs cors_headers_for_scope(const corvix::support::Json& scope) {
  const std::optional<std::string> origin = corvix::http::scope_header(scope, "origin");
  if (!origin || origin->empty()) return {};
  const char* raw = std::getenv(CORS_ALLOW_ORIGINS_ENV);
  if (!raw) return {};
  const std::string list = raw;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string allowed = corvix::support::trim(std::string_view(list).substr(start, comma - start));
    if (!allowed.empty() && allowed == *origin) {
      return {{"access-control-allow-origin", *origin}, {"access-control-allow-credentials", "true"}, {"vary", "Origin"}};
    }
    start = comma + 1;
  }
  return {};
}

}  // namespace corvix::api::cors
