// Where the Marlo back end is.
#pragma once

#include <string>

namespace corvix::auth::config {

inline constexpr const char* MARLO_URL_ENV = "CORVIX_MARLO_URL";

// The back end's base URL (with scheme) from CORVIX_MARLO_URL. Throws
// std::runtime_error when it is unset or empty: there is no built-in
// address to fall back on.
std::string get_marlo_url();

}  // namespace corvix::auth::config
