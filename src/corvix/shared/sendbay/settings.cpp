// Where an upload goes and how often it is tried.
#include <algorithm>
#include <cstdlib>

#include "corvix/auth.h"
#include "corvix/shared/sendbay/internal.h"
#include "corvix/support/decimal_integer.h"
#include "corvix/support/text.h"

namespace corvix::shared::sendbay {

std::string resolve_endpoint(std::string_view endpoint) {
  std::string value = support::trim(endpoint);
  // Compared as written: "HTTPS://…" is taken for a path.
  if (value.starts_with("http://") || value.starts_with("https://")) return value;
  if (!value.starts_with("/")) value = "/" + value;
  std::string base = auth::marlo_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + value;
}

int upload_attempt_count() {
  const char* raw = std::getenv(std::string(ENV_FILE_UPLOAD_RETRIES).c_str());
  std::int64_t retries = DEFAULT_RETRIES;
  if (raw && *raw) retries = support::parse_decimal_integer(raw).value_or(DEFAULT_RETRIES);
  return static_cast<int>(std::clamp<std::int64_t>(retries, 0, MAX_RETRIES)) + 1;
}

}  // namespace corvix::shared::sendbay
