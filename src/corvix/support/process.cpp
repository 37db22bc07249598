#include "corvix/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "corvix/support/exec_arguments.h"
#include "corvix/support/executable_lookup.h"
#include "corvix/support/stop_signals.h"
#include "corvix/support/text.h"

extern char** environ;

namespace corvix::support {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor once, on demand or when the owner goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

void make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(errno, "cannot create a pipe");
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
}

std::vector<std::string> program_candidates(const std::string& program, const Environment& env) {
  if (program.find('/') != std::string::npos) return {program};
  auto it = env.find("PATH");
  std::string path = it != env.end() ? it->second : std::string("/bin:/usr/bin");
  std::vector<std::string> out;
  for (auto& dir : search_path_dirs(path)) out.push_back(dir + (dir.back() == '/' ? "" : "/") + program);
  return out;
}

// What the child reports through the close-on-exec pipe when it cannot exec.
struct ChildFailure {
  int stage;  // 0: working directory, 1: program
  int error;
};

[[noreturn]] void child_fail(int report_fd, int stage, int error) {
  ChildFailure f{stage, error};
  ssize_t ignored = ::write(report_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

bool reap(pid_t pid, int& status, bool block) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // nothing left to reap
  }
}

// Writing into a pipe whose reader is gone raises SIGPIPE. The signal is held
// back on this thread while the exchange runs, and a SIGPIPE that the exchange
// itself caused is taken off the pending set afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        timespec zero{0, 0};
        while (sigtimedwait(&only, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

int remaining_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

bool expired(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

// The children being run now, for a stop that must reach them from another
// thread.
std::mutex children_mutex;
std::vector<pid_t> running_children;

void add_running_child(pid_t pid) {
  std::lock_guard lock(children_mutex);
  running_children.push_back(pid);
}

// Called once the child is reaped. A stop that began meanwhile ends the
// process here: nothing of the stopped command goes on.
void finish_child(pid_t pid) {
  {
    std::lock_guard lock(children_mutex);
    running_children.erase(std::remove(running_children.begin(), running_children.end(), pid),
                           running_children.end());
  }
  stop_point();
}

// A child must not run the caller's handlers in the moment between its
// start and exec (it may share the caller's memory): every handled signal
// goes back to its default, as exec would make it; ignored ones stay
// ignored.
void reset_signal_handlers_in_child() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) continue;  // the C library's own signals
    if (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL) ::signal(sig, SIG_DFL);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShareMemoryWithChild = false;
#else
constexpr bool kShareMemoryWithChild = true;
#endif

// Starts a child that runs `child` (which ends in exec or _exit and never
// returns); returns its pid, or -1 with errno set. The child shares this
// process's memory until it execs, and this thread waits until then (clone
// with CLONE_VM and CLONE_VFORK, as posix_spawn starts one): copying the
// page tables of a large process would cost more than git's own start-up,
// and every page would then be copied again on its next write. So the child
// runs on a stack of its own with every signal blocked, and may make system
// calls only. Sanitizer builds fork instead, the one way their runtimes
// follow a child.
template <class Child>
pid_t start_child(Child& child) {
  if constexpr (!kShareMemoryWithChild) {
    const pid_t pid = ::fork();
    if (pid == 0) child();
    return pid;
  } else {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    constexpr std::size_t kStackSize = 64 * 1024;
    alignas(64) unsigned char stack[kStackSize];
    auto run_child = [](void* arg) -> int {
      (*static_cast<Child*>(arg))();
      return 127;
    };
    const int pid = ::clone(run_child, stack + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return pid;
  }
}

[[noreturn]] void kill_group_and_throw(pid_t pid, std::chrono::duration<double> limit) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  reap(pid, status, true);
  finish_child(pid);
  throw ProcessTimeout(limit);
}

}  // namespace

SpawnError::SpawnError(int errno_value, const std::string& what)
    : std::system_error(errno_value, std::generic_category(), what) {}

ProcessTimeout::ProcessTimeout(std::chrono::duration<double> limit)
    : std::runtime_error("process timed out after " + std::to_string(limit.count()) + " s"), limit_(limit) {}

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

ProcessResult run_process(const ProcessOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("run_process: empty argument list");

  const Environment env = options.env ? *options.env : current_environment();
  const std::vector<std::string> candidates = program_candidates(options.argv[0], env);
  if (candidates.empty()) throw SpawnError(ENOENT, "program not found: " + options.argv[0]);

  // Everything the child needs is built before fork: after it, the child may
  // only make async-signal-safe calls.
  ExecArguments arguments(options.argv, &env);
  char* const* const argv = arguments.argv();
  char* const* const envp = arguments.envp();
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;

  Pipe out, err, in, report;
  make_pipe(out);
  make_pipe(err);
  make_pipe(report);
  const bool feed = options.input.has_value();
  if (feed) make_pipe(in);

  SigpipeGuard sigpipe_guard;
  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = started + std::chrono::duration_cast<Clock::duration>(*options.timeout);

  const pid_t parent = ::getpid();
  // What the child does between fork and exec; it never returns.
  auto become_child = [&]() {
    if (options.new_session) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent died before the request took hold
    }
    reset_signal_handlers_in_child();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (feed && ::dup2(in.read.get(), 0) < 0) child_fail(report.write.get(), 1, errno);
    if (::dup2(out.write.get(), 1) < 0 || ::dup2(err.write.get(), 2) < 0) child_fail(report.write.get(), 1, errno);
    if (cwd && ::chdir(cwd) != 0) child_fail(report.write.get(), 0, errno);
    int saved = 0;
    for (const auto& c : candidates) {
      ::execve(c.c_str(), argv, envp);
      // Like a shell: a missing file lets the search go on, anything else is
      // remembered and reported if nothing later succeeds.
      if (errno != ENOENT && errno != ENOTDIR && saved == 0) saved = errno;
    }
    child_fail(report.write.get(), 1, saved ? saved : ENOENT);
  };

  pid_t pid = -1;
  int fork_error = 0;
  // A stop either finds this child registered or no child started.
  without_stop([&] {
    pid = start_child(become_child);
    if (pid < 0) fork_error = errno;
    if (pid > 0) add_running_child(pid);
  });
  if (pid < 0) throw SpawnError(fork_error, "fork failed");
  // Also from here, so the group exists before any kill. A session leader
  // must make its group itself: setsid fails once it leads one already.
  if (!options.new_session) ::setpgid(pid, pid);

  out.write.reset();
  err.write.reset();
  report.write.reset();
  if (feed) in.read.reset();

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report.read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    reap(pid, status, true);
    finish_child(pid);
    throw SpawnError(failure.error, failure.stage == 0 ? "cannot enter working directory " + *options.cwd
                                                       : "cannot start " + options.argv[0]);
  }

  std::string out_bytes, err_bytes;
  std::size_t written = 0;
  if (feed) {
    ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
    if (options.input->empty()) in.write.reset();
  }

  char buffer[65536];
  while (out.read.open() || err.read.open()) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.read.open()) { out_i = n; fds[n++] = {out.read.get(), POLLIN, 0}; }
    if (err.read.open()) { err_i = n; fds[n++] = {err.read.get(), POLLIN, 0}; }
    if (in.write.open()) { in_i = n; fds[n++] = {in.write.get(), POLLOUT, 0}; }
    int r = ::poll(fds, n, remaining_ms(deadline));
    if (r < 0 && errno != EINTR) break;
    if (expired(deadline)) kill_group_and_throw(pid, *options.timeout);
    if (r <= 0) continue;
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd.get(), buffer, sizeof buffer);
      if (k > 0) sink.append(buffer, static_cast<std::size_t>(k));
      else if (k == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    };
    drain(out_i, out.read, out_bytes);
    drain(err_i, err.read, err_bytes);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::string& input = *options.input;
      ssize_t k = ::write(in.write.get(), input.data() + written, input.size() - written);
      if (k > 0) written += static_cast<std::size_t>(k);
      // A child that stops reading early is no error of ours.
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.write.reset();
    }
  }
  in.write.reset();

  // Both streams are closed; the child may still be running. A process
  // descriptor lets us sleep until it ends; without one, poll.
  int status = 0;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int pause_ms = 1;
  while (!reap(pid, status, false)) {
    if (expired(deadline)) kill_group_and_throw(pid, *options.timeout);
    if (pidfd.open()) {
      pollfd pfd{pidfd.get(), POLLIN, 0};
      ::poll(&pfd, 1, remaining_ms(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      pause_ms = std::min(pause_ms * 2, 20);
    }
  }

  finish_child(pid);

  ProcessResult result;
  result.exit_code = exit_code_of_wait_status(status);
  if (options.text) {
    result.out = normalize_newlines(decode_utf8_lossy(out_bytes));
    result.err = normalize_newlines(decode_utf8_lossy(err_bytes));
  } else {
    result.out = std::move(out_bytes);
    result.err = std::move(err_bytes);
  }
  return result;
}

std::vector<int> signal_running_child_groups(int signal) {
  std::lock_guard lock(children_mutex);
  for (pid_t pid : running_children) {
    // A child that has not made its group yet gets the signal alone; once
    // the group exists, the leader gets it once, with the rest of the group.
    if (::kill(-pid, signal) != 0 && errno == ESRCH) ::kill(pid, signal);
  }
  return {running_children.begin(), running_children.end()};
}

std::size_t running_child_count() {
  std::lock_guard lock(children_mutex);
  return running_children.size();
}

int exit_code_of_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace corvix::support
