/*
 * Reads and raises the soft RLIMIT_NOFILE with getrlimit and setrlimit. as_count turns
 * RLIM_INFINITY into the largest uint64_t.
 */
#include "corvix/support/open_file_limit.h"

#include <sys/resource.h>

#include <limits>

namespace corvix::support {

namespace {

std::uint64_t as_count(rlim_t value) {
  if (value == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return as_count(limit.rlim_cur);
}

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // When setrlimit fails, limit keeps the value that was read, so the old soft limit is
    // returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return as_count(limit.rlim_cur);
}

}  // namespace corvix::support
