// The NUL-terminated argument and environment arrays that execve() and
// posix_spawn() take, built from the project's own forms before the child
// starts (after a fork only async-signal-safe calls are allowed).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace corvix::support {

class ExecArguments {
 public:
  // `env` may be null: the arrays then hold the arguments only and envp()
  // is null (the caller passes its own environment on).
  ExecArguments(const std::vector<std::string>& argv, const std::map<std::string, std::string>* env)
      : argv_strings_(argv) {
    for (auto& a : argv_strings_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    if (env == nullptr) return;
    env_strings_.reserve(env->size());
    for (const auto& [k, v] : *env) env_strings_.push_back(k + "=" + v);
    for (auto& e : env_strings_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  // The arrays point into the strings held here.
  ExecArguments(const ExecArguments&) = delete;
  ExecArguments& operator=(const ExecArguments&) = delete;

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.empty() ? nullptr : envp_.data(); }

 private:
  std::vector<std::string> argv_strings_;
  std::vector<std::string> env_strings_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace corvix::support
