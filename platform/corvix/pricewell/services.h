// The package's services, by which the REST routes reach the job manager
// without naming its module.
#pragma once

#include "corvix/pricewell/services/keyward.h"

namespace corvix::pricewell::services {

using keyward::PricewellKeyward;

}  // namespace corvix::pricewell::services
