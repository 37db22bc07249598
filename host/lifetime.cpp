#include "lifetime.h"

#include <vector>

namespace corvix::host {

void keep_until_exit(::corvix::support::Json&& value) {
  // Reachable from here to the end, so leak checkers do not count it.
  static auto* kept = new std::vector<::corvix::support::Json>();
  kept->push_back(std::move(value));
}

}  // namespace corvix::host
