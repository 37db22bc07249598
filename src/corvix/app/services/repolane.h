// The app repository: the Git command runner, and the service that binds a
// local project directory to the app's repository on the platform.
//
// GitRunner is the only way this deliverable runs git: one child process per
// run, a fixed non-interactive and untranslated environment, a time limit,
// both output streams captured, stripped and redacted of credentials.
// Errors are the coded app errors: GitUnavailableError "GIT-001" when git
// cannot be found, AppGitError "GIT-010" for a time-out or, when asked for,
// a non-zero exit.
//
// A runner holds only its time limit and executable; runs take no lock, and
// callers do not change the executable while runs are in progress.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvix::app::services::repolane {

// What one git run produced. Both streams are decoded as UTF-8 (invalid bytes
// replaced), stripped of surrounding white space, then redacted.
struct GitCommandResult {
  int returncode = 0;  // -N for a child ended by signal N
  std::string stdout;
  std::string stderr;
  bool operator==(const GitCommandResult&) const = default;
};

struct GitRunnerOptions {
  // Seconds each run may take.
  double timeout = 120.0;
  // Program to start: a path, or a bare name looked up on the search path at
  // every run. Absent or empty means "git".
  std::optional<std::string> executable;
};

struct GitRunOptions {
  // Raise GIT-010 when git exits non-zero.
  bool check = true;
  // Text for git's standard input (an empty text gives an empty, closed
  // input); absent leaves the caller's standard input to git.
  std::optional<std::string> input_text;
  // Environment entries laid over the fixed ones; they win over both the
  // process environment and the fixed variables.
  std::optional<std::map<std::string, std::string>> env_overrides;
};

class GitRunner {
 public:
  explicit GitRunner(GitRunnerOptions options = {});

  // Replaces the executable for later runs; no check is made.
  void set_executable(std::string executable);

  // Runs `executable args...` in `cwd`. Throws GitUnavailableError "GIT-001"
  // when the program or the working directory is missing, AppGitError
  // "GIT-010" on time-out or (with check) a non-zero exit; any other start
  // failure comes through as support::SpawnError.
  GitCommandResult run(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                       const GitRunOptions& options = {}) const;

  double timeout;
  std::string executable;
};

// Removes credentials from git output: the user information of http(s)
// URLs becomes "***", and a line starting with password, token or
// authorization followed by "=" or ":" becomes "<key>=***".
std::string _redact(std::string_view text);

}  // namespace corvix::app::services::repolane
