// Time stamps and the default task id.
#include <time.h>

#include <cstdio>

#include "corvix/app/services/migration.h"
#include "corvix/support/timestamp.h"

namespace corvix::app::services::migration {
namespace {

using std::chrono::system_clock;

// An instant as whole seconds since the epoch plus the microseconds past that second, the seconds
// in the time_t form that localtime_r takes.
struct Split {
  time_t seconds;
  long micros;
};

Split split(system_clock::time_point instant) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(instant.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((micros - seconds).count())};
}

}  // namespace

std::string _utc_timestamp(system_clock::time_point instant) { return support::utc_iso_timestamp(instant); }

// The injected clock is used when one is set, otherwise the system clock.
std::string _utc_now(const Clock& clock) { return _utc_timestamp(clock ? clock() : system_clock::now()); }

// The id is the local time to the second in the form migration-YYYYMMDD-HHMMSS; micros are
// dropped, so two ids made in the same second are equal.
std::string _default_migration_id(system_clock::time_point instant) {
  const Split parts = split(instant);
  struct tm local {};
  ::localtime_r(&parts.seconds, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "migration-%Y%m%d-%H%M%S", &local);
  return buffer;
}

}  // namespace corvix::app::services::migration
