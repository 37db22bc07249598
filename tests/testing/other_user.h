// A second user of the machine, for tests of what such a user can do to the
// files of the user who runs the tests. Taking on another user's identity
// needs root; tests that need one skip otherwise.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace corvix::testing {

struct OtherUser {
  uid_t uid;
  gid_t gid;
};

// "nobody" (uid 65534 when the system has no such entry) when the process
// runs as root; nothing otherwise.
std::optional<OtherUser> other_user();

// Runs `step` in a child process that has become `user` (no supplementary
// groups) and returns what it returned, or -1 when the child could not
// switch or did not end normally. The child calls `step` right after the
// fork: it must only make system calls on values prepared before (no
// allocation, no locks), since other threads of the test may hold them.
int run_as(const OtherUser& user, const std::function<int()>& step);

}  // namespace corvix::testing
