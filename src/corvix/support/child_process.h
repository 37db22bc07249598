// Long-running child processes: started from an argument list (never through a
// shell) with the caller's terminal, watched without blocking, signalled,
// killed and reaped by their owner.
//
// run_process() in process.h is for a child whose output is captured and
// whose life is bounded; a ChildProcess is for one that runs beside its owner
// (a development server, a command in the foreground of the user's terminal).
//
// A ChildProcess owns its child until it has been reaped: destroying a handle
// whose child still runs kills it (its whole process group when it leads one)
// and reaps it, so an early exit of the owner leaves neither an orphan nor a
// zombie behind. Handles can be moved, not copied. One handle must not be used
// from two threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corvix/support/process.h"

namespace corvix::support {

struct ChildOptions {
  // argv[0] is the program: a path when it holds a "/", otherwise a name
  // looked up on the PATH of the child's environment (never the current
  // directory). REQUIRES: argv is not empty.
  std::vector<std::string> argv;
  // Working directory of the child; the caller's when absent.
  std::optional<std::string> cwd;
  // The child's whole environment; the caller's own when absent.
  std::optional<Environment> env;
  // The child becomes the leader of a new session, and so of a process group
  // of its own whose id is its process id: signals that the terminal sends to
  // its foreground group (Ctrl-C, hang-up) do not reach it, and the owner can
  // signal it together with everything it starts. Without this the child
  // stays in the caller's process group and shares the terminal's signals.
  bool new_session = false;
  // Descriptors that become the child's standard input, output and error;
  // the caller's own are inherited where absent. The caller keeps them.
  std::optional<int> stdin_fd;
  std::optional<int> stdout_fd;
  std::optional<int> stderr_fd;
};

class ChildProcess {
 public:
  // Starts the child. The child begins with an empty signal mask and with
  // SIGPIPE and SIGXFSZ at their default action, whatever the caller ignores.
  // Throws SpawnError (ENOENT for a program or working directory that does
  // not exist, EACCES for one that may not be used, ...).
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True when the child was started with new_session: its process group id
  // is its pid.
  bool leads_group() const { return leads_group_; }

  // The exit status once the child has ended, nothing while it runs. Never
  // blocks. The first call that sees the end reaps the child; from then on
  // every call answers with the same status. The status is the exit code, or
  // -N for a child ended by signal N.
  std::optional<int> poll();
  // Waits up to `timeout` for the end; the exit status, or nothing when the
  // child still runs.
  std::optional<int> wait_for(std::chrono::duration<double> timeout);
  // Waits for the end without limit.
  int wait();

  // Sends `signal` to the child alone. Once the child has been reaped nothing
  // is sent (its id may belong to another process by then) and ESRCH is
  // returned.
  std::error_code signal(int signal);
  // Sends `signal` to the child's whole process group, also after the child
  // itself has ended, for as long as a member of the group is left (a group
  // keeps its id while any member lives). ESRCH when nobody is left.
  // REQUIRES: leads_group().
  std::error_code signal_group(int signal);
  // SIGKILL to the child alone; every failure is ignored.
  void kill();

 private:
  void release();

  pid_t pid_ = -1;
  bool leads_group_ = false;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// True while a process of the group `pgid` is alive. Processes that have
// ended but wait to be reaped (zombies) do not count, since no signal can
// reach them any more.
bool process_group_alive(pid_t pgid);

}  // namespace corvix::support
