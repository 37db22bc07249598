// The process's limit of open descriptors (RLIMIT_NOFILE).
#pragma once

#include <cstdint>

namespace corvix::support {

// The soft limit now; 0 when it cannot be read. An unlimited one reads as
// UINT64_MAX.
std::uint64_t open_file_limit();

// Raises the soft limit to the hard limit (a server holds a descriptor per
// client, and the usual soft limit of 1024 is far below what the hard
// limit allows). Returns the soft limit afterwards; a limit that cannot be
// raised stays as it was.
std::uint64_t raise_open_file_limit();

}  // namespace corvix::support
