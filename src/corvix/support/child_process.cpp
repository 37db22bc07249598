/*
 * Starts a child with posix_spawn from an argument list, after resolving a bare program name on
 * PATH, then tracks it by pid and, where the kernel provides one, a pidfd. poll() is the only
 * place that reaps. It caches the status and closes the pidfd, and wait_for, wait, signal and the
 * destructor all go through it, so a pid is never signalled after reaping. Waits block on the
 * pidfd when there is one and otherwise sleep in short steps. process_group_alive scans /proc for
 * a group member that is not a zombie.
 */
#include "corvix/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "corvix/support/exec_arguments.h"
#include "corvix/support/executable_lookup.h"
#include "corvix/support/process.h"

extern char** environ;

namespace corvix::support {
namespace {

using Clock = std::chrono::steady_clock;

// A name holding "/" is used as given. Otherwise it is looked up on the caller's search path, but
// when an explicit environment is given, on that environment's PATH, or on "/bin:/usr/bin" if it
// has none. A miss throws ENOENT before anything is spawned.
std::string program_path(const ChildOptions& options) {
  const std::string& program = options.argv.front();
  if (program.find('/') != std::string::npos) return program;
  std::string search_path = process_search_path();
  if (options.env) {
    auto it = options.env->find("PATH");
    search_path = it != options.env->end() ? it->second : std::string("/bin:/usr/bin");
  }
  auto found = find_executable(program, search_path);
  if (!found) throw SpawnError(ENOENT, "program not found: " + program);
  return *found;
}

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("ChildProcess: empty argument list");
  const std::string program = program_path(options);

  // The arrays point into strings owned by `arguments`, which must live until posix_spawn has
  // returned.
  ExecArguments arguments(options.argv, options.env ? &*options.env : nullptr);

  SpawnSetup setup;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // An ignored signal stays ignored across exec; these two would make the
  // child's writes fail in ways it does not expect.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (options.stdin_fd) posix_spawn_file_actions_adddup2(&setup.actions, *options.stdin_fd, 0);
  if (options.stdout_fd) posix_spawn_file_actions_adddup2(&setup.actions, *options.stdout_fd, 1);
  if (options.stderr_fd) posix_spawn_file_actions_adddup2(&setup.actions, *options.stderr_fd, 2);
  // The directory change happens in the child before exec, so a missing or unusable cwd comes back
  // as posix_spawn's error.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, arguments.argv(),
                                  options.env ? arguments.envp() : environ);
  if (error != 0) {
    std::string what = "cannot start " + options.argv.front();
    if (options.cwd) what += " in " + *options.cwd;
    throw SpawnError(error, what);
  }
  pid_ = pid;
  leads_group_ = options.new_session;
  // When pidfd_open fails this is -1, and waiting falls back to 10 ms sleeps.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

ChildProcess::~ChildProcess() {
  // Only a child that poll() does not see as ended is killed: first its group, when it leads one,
  // so that what it started dies too, then the child itself, which wait() reaps.
  if (pid_ > 0 && !poll()) {
    if (leads_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait();
  }
  release();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far moves into `old`, whose destructor kills and reaps it when this block
    // ends.
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = other.leads_group_;
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

void ChildProcess::release() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

std::optional<int> ChildProcess::poll() {
  if (status_ || pid_ <= 0) return status_;
  for (;;) {
    int raw = 0;
    // 0 means the child still runs and EINTR retries. Any other failure leaves the pid not ours to
    // wait for.
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = exit_code_of_wait_status(raw);
      break;
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // Someone else reaped it (SIGCHLD ignored, for instance): it has ended,
    // how is unknown.
    status_ = 0;
    break;
  }
  release();
  return status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::duration<double> timeout) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  for (;;) {
    if (auto status = poll()) return status;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    // One millisecond is added so that truncation does not wake the loop just before the deadline.
    // With 2.5 s left it waits up to 2501 ms, capped at 2^30 ms so the value fits poll's int.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(ms, 10)));
    }
  }
}

int ChildProcess::wait() {
  while (!poll()) {
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      ::poll(&pfd, 1, -1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return *status_;
}

std::error_code ChildProcess::signal(int signal) {
  // poll() runs first, so an ended child is reaped rather than signalled, since its pid may
  // already name another process.
  if (pid_ <= 0 || poll()) return std::make_error_code(std::errc::no_such_process);
  if (::kill(pid_, signal) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code ChildProcess::signal_group(int signal) {
  // There is no poll() here: the group can outlive its leader, and a negative pid reaches every
  // member left.
  if (pid_ <= 0) return std::make_error_code(std::errc::no_such_process);
  if (::kill(-pid_, signal) != 0) return {errno, std::generic_category()};
  return {};
}

void ChildProcess::kill() { signal(SIGKILL); }

namespace {

// The text of /proc/<pid>/stat, empty when the process is gone. Read with
// plain system calls: a process that ends while it is read makes the read
// fail (ESRCH), which a stream would turn into an exception.
std::string proc_stat_of(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string content;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A failed read, such as ESRCH from a process that ended meanwhile, drops the partial text,
      // so the process counts as gone.
      if (n < 0) content.clear();
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

bool process_group_alive(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  // Without /proc, signal 0 tests whether the group exists. EPERM means it exists but may not be
  // signalled.
  if (!proc) return ::kill(-pgid, 0) == 0 || errno == EPERM;
  bool alive = false;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (*name < '0' || *name > '9') continue;
    const std::string content = proc_stat_of(name);
    // "pid (comm) state ppid pgrp ...": the name may hold blanks and
    // parentheses, so the fields are counted from the last ")".
    const auto close = content.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(content.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

}  // namespace corvix::support
