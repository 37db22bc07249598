// Values a command leaves to the end of the process.
//
// A command ends by ending the process, whose pages the kernel takes back at
// once; freeing a document of millions of values one allocation at a time
// would cost a command about a sixth of its time. A command hands such a
// value over here once it no longer needs it. Only for the command line:
// code that runs in a server frees what it builds.
#pragma once

#include "corvix/support/json.h"

namespace corvix::host {

void keep_until_exit(::corvix::support::Json&& value);

}  // namespace corvix::host
