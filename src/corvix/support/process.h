// Child processes started from an argument list, never through a shell.
//
// run_process() starts one child in a process group of its own, feeds it an
// optional standard input, captures both output streams whole and waits under
// an optional time limit. On time-out the whole group is killed and reaped, so
// no helper the child left behind keeps a pipe open or outlives the call.
//
// Thread-safe: each call works on its own pipes and environment copy.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace corvix::support {

using Environment = std::map<std::string, std::string>;

struct ProcessOptions {
  // argv[0] is the program: a path when it holds a "/", otherwise a name
  // looked up on the PATH of the child's environment (never the current
  // directory). REQUIRES: argv is not empty.
  std::vector<std::string> argv;
  // Working directory of the child; the caller's when absent.
  std::optional<std::string> cwd;
  // The child's whole environment; the caller's own when absent.
  std::optional<Environment> env;
  // Standard input: inherited when absent, otherwise a pipe that receives the
  // text (possibly empty) and is then closed.
  std::optional<std::string> input;
  // Time limit for the whole exchange, counted from the start.
  std::optional<std::chrono::duration<double>> timeout;
  // Decode both streams as UTF-8 (invalid bytes become U+FFFD) and turn
  // CR LF and lone CR into LF. When false the raw bytes are returned.
  bool text = true;
  // Start the child in a session of its own instead of only a process group:
  // it has no controlling terminal, so a program that would ask on the
  // terminal (/dev/tty) fails at once instead of stopping in the background.
  // The child still leads its own group, which a time-out kills whole.
  bool new_session = false;
  // The child is killed (SIGKILL) when the thread that started it ends, and
  // so when the whole caller dies, even by SIGKILL.
  bool die_with_parent = false;
};

struct ProcessResult {
  // Exit status; -N for a child ended by signal N.
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The child could not be started. code() carries the errno of the failing
// step: ENOENT for a missing program or working directory, EACCES for a
// permission refusal, and so on.
class SpawnError : public std::system_error {
 public:
  SpawnError(int errno_value, const std::string& what);
};

// The time limit passed; the child's process group was killed and reaped.
class ProcessTimeout : public std::runtime_error {
 public:
  explicit ProcessTimeout(std::chrono::duration<double> limit);
  std::chrono::duration<double> limit() const { return limit_; }

 private:
  std::chrono::duration<double> limit_;
};

// Runs the child to completion. Throws SpawnError or ProcessTimeout.
ProcessResult run_process(const ProcessOptions& options);

// The exit code a waitpid() status stands for: the child's exit status, minus
// the signal number when a signal ended it, -1 for anything else.
int exit_code_of_wait_status(int status);

// The running process's environment as a map.
Environment current_environment();

// Sends `signal` to the process group of every child that run_process is
// running at this moment, in any thread (to the child alone when its group
// does not exist yet). Returns their process ids, which are also their group
// ids. Async-signal-safe it is not: call it from an ordinary thread.
std::vector<int> signal_running_child_groups(int signal);

// How many children run_process is running at this moment.
std::size_t running_child_count();

}  // namespace corvix::support
