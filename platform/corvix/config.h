// The package's configuration constants.
#pragma once

namespace corvix::config {

// The package version, fixed by the build (the project version in
// CMakeLists.txt).
inline constexpr const char* VERSION = CORVIX_PACKAGE_VERSION;

}  // namespace corvix::config
