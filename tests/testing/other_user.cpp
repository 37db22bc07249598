/*
 * Picks an unprivileged user when the process runs as root, and runs a callback in a forked child
 * that has switched to that user, passing the child's exit code back.
 */
#include "testing/other_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace corvix::testing {

std::optional<OtherUser> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  if (const struct passwd* entry = ::getpwnam("nobody"); entry != nullptr && entry->pw_uid != 0)
    return OtherUser{entry->pw_uid, entry->pw_gid};
  return OtherUser{65534, 65534};
}

int run_as(const OtherUser& user, const std::function<int()>& step) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(255);
    ::_exit(step() & 0xff);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // Exit code 255 is reserved for a failed switch. A step that returns 255, or returns -1 (which &
  // 0xff turns into 255), therefore also reads as -1.
  return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

}  // namespace corvix::testing
