/*
 * Formats an instant as UTC ISO 8601 text. The time is floored to microseconds and split into
 * whole seconds for gmtime_r and a microsecond remainder, which is printed only when nonzero.
 */
#include "corvix/support/timestamp.h"

#include <time.h>

#include <cstdio>

namespace corvix::support {

std::string utc_iso_timestamp(std::chrono::system_clock::time_point instant) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(instant.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  const time_t whole = static_cast<time_t>(seconds.count());
  // Flooring keeps the remainder in 0..999999 even before the epoch: -0.25 s gives second -1 and
  // 750000.
  const long fraction = static_cast<long>((micros - seconds).count());
  struct tm utc {};
  ::gmtime_r(&whole, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out = buffer;
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", fraction);
    out += buffer;
  }
  return out + "+00:00";
}

}  // namespace corvix::support
