// Real git for tests, kept apart from the machine's own configuration.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvix/support/process.h"
#include "testing/fixtures.h"

namespace corvix::testing {

// For its lifetime the process runs git with a temporary HOME and its own
// global configuration (an identity for commits, "trunk" as the initial
// branch, so nothing relies on git's default), without the system
// configuration, and without any GIT_DIR, GIT_CONFIG_*, trace or identity
// variable the test runner may have set.
class GitSandbox {
 public:
  GitSandbox();
  ~GitSandbox();
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path global_config() const { return home_.path() / ".gitconfig"; }

 private:
  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Runs `git args...` in `cwd` with the process environment plus `env`.
support::ProcessResult git_result(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env = {});

// The same, throwing std::runtime_error (with git's stderr) on a non-zero
// exit; returns stdout without its final line feeds.
std::string git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});

// A new bare repository.
void make_bare(const std::filesystem::path& path);

// Commits `files` (path -> content, on top of the branch's current tree) to
// refs/heads/<branch> of the bare repository and returns the commit id.
std::string commit_to_bare(const std::filesystem::path& bare, const std::string& branch,
                           const std::map<std::string, std::string>& files, const std::string& message = "remote change");

// A non-bare repository at `path` whose HEAD is `branch`, with one commit
// holding `files`; returns its commit id.
std::string make_repo_with_commit(const std::filesystem::path& path, const std::string& branch,
                                  const std::map<std::string, std::string>& files);

}  // namespace corvix::testing
