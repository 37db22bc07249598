// Runs the built corvix command as a child process, the way a user runs it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvix/support/process.h"

namespace corvix::testing {

struct CorvixRun {
  // The command's whole environment; ours when absent.
  std::optional<support::Environment> env;
  // Entries laid over that environment.
  support::Environment extra_env;
  std::optional<std::string> cwd;
  // A command that may hang when broken fails sooner than this.
  std::chrono::seconds timeout{60};
};

inline support::ProcessResult run_corvix(std::vector<std::string> args, const CorvixRun& how = {}) {
  args.insert(args.begin(), CORVIX_BINARY);
  std::optional<support::Environment> env = how.env;
  if (!how.extra_env.empty()) {
    if (!env) env = support::current_environment();
    for (const auto& [k, v] : how.extra_env) (*env)[k] = v;
  }
  return support::run_process({.argv = std::move(args), .cwd = how.cwd, .env = std::move(env),
                               .timeout = how.timeout});
}

// A program started with its standard streams where the test wants them,
// for tests that watch it run (signals, terminals, unwritable output).
struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is a path
  support::Environment env;
  int stdout_fd = -1;  // inherited when -1
  int stderr_fd = -1;
  // A process group of its own, so a signal can go to the whole command.
  bool own_group = false;
};

inline pid_t spawn_program(const SpawnOptions& options) {
  std::vector<std::string> env_entries;
  for (const auto& [k, v] : options.env) env_entries.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  std::vector<std::string> args = options.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // As from an interactive shell, whatever the test runner's own start left
  // ignored or blocked.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) throw std::runtime_error("cannot start " + options.argv[0]);
  return pid;
}

// The wait status of `pid` once it has ended, or nothing when it still runs
// after `limit` (it is then left running).
inline std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace corvix::testing
