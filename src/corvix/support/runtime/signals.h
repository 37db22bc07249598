// Stopping a long-running task (a server) on Ctrl-C or SIGTERM.
#pragma once

#include "corvix/support/runtime/task.h"

namespace corvix::support::runtime {

// Awaits `work`; when SIGINT or SIGTERM reaches the process meanwhile
// (caught on the loop, so the process is not killed), cancels it and,
// once it has ended, returns the signal's number. Returns 0 when `work`
// ended by itself; rethrows what it threw (its Cancelled only when no
// signal caused it). REQUIRES: awaited from a task of `work`'s loop.
Task<int> join_until_signal(TaskHandle<void> work);

}  // namespace corvix::support::runtime
