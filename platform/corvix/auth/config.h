// Where the Marlo back end is: the module name the MCP parts use for the
// platform authentication client's setting (corvix/auth.h).
#pragma once

#include <string>

namespace corvix::auth::config {

// The back end's base URL with its scheme: CORVIX_MARLO_URL when set and
// non-empty, else the local default of corvix::auth::marlo_url().
std::string get_marlo_url();

}  // namespace corvix::auth::config
