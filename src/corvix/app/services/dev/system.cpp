// The real machine as the preview sees it.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "corvix/app/services/dev.h"

namespace corvix::app::services::dev {

DevSystem::~DevSystem() = default;

// Always reports a POSIX host, so callers pick .venv/bin/python and treat a backslash in a program
// name as an ordinary character.
bool DevSystem::windows() { return false; }

Environment DevSystem::environment() { return support::current_environment(); }

long long DevSystem::process_id() { return static_cast<long long>(::getpid()); }

std::chrono::system_clock::time_point DevSystem::utc_now() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point DevSystem::monotonic_now() { return std::chrono::steady_clock::now(); }

support::ProcessResult DevSystem::run_captured(const support::ProcessOptions& options) {
  return support::run_process(options);
}

int DevSystem::send_signal(long long pid, int signal) {
  // 0 and -1 would name our own group and every process we may signal.
  if (pid == 0 || pid == -1) return EINVAL;
  // A pid beyond the int range cannot be converted without changing its value, so it is reported
  // as no such process instead of being signalled.
  if (pid < INT_MIN || pid > INT_MAX) return ESRCH;
  // Gives 0 on success, else the errno left by kill (such as ESRCH or EPERM), so failures come
  // back as codes, not exceptions.
  return ::kill(static_cast<pid_t>(pid), signal) == 0 ? 0 : errno;
}

bool DevSystem::process_group_alive(long long pgid) {
  // Zero, negative and over-int ids answer false without any check.
  if (pgid <= 0 || pgid > INT_MAX) return false;
  return support::process_group_alive(static_cast<pid_t>(pgid));
}

std::unique_ptr<support::ChildProcess> DevSystem::start_child(const support::ChildOptions& options) {
  return std::make_unique<support::ChildProcess>(options);
}

}  // namespace corvix::app::services::dev
