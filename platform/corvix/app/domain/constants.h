// Constants of the app services shared by Git detection and the repository
// service.
#pragma once

#include <array>
#include <string_view>

namespace corvix::app::domain {

// The lowest usable Git version (major, minor, patch).
inline constexpr std::array<long long, 3> GIT_MIN_VERSION{2, 30, 0};

// The branch an app repository is bound to unless told otherwise.
inline constexpr std::string_view GIT_DEFAULT_BRANCH = "main";

}  // namespace corvix::app::domain
