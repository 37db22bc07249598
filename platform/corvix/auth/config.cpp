/*
 * Exposes the back end's base URL under this module by delegating to corvix::auth::marlo_url().
 */
#include "corvix/auth/config.h"

#include "corvix/auth.h"

namespace corvix::auth::config {

// Nothing is cached, so CORVIX_MARLO_URL is read again on each call.
std::string get_marlo_url() { return corvix::auth::marlo_url(); }

}  // namespace corvix::auth::config
