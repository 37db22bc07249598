// Runs the built corvix command as a child process, the way a user runs it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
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

}  // namespace corvix::testing
