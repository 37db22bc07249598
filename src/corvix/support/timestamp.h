// The text form of instants in the files and records this system writes.
#pragma once

#include <chrono>
#include <string>

namespace corvix::support {

// ISO 8601 in UTC with offset: "2026-03-01T08:15:30.250000+00:00", the
// point and the six digits of microseconds left out when those are zero
// ("2026-03-01T08:15:30+00:00"). Finer parts than microseconds are cut off.
std::string utc_iso_timestamp(std::chrono::system_clock::time_point instant);

}  // namespace corvix::support
