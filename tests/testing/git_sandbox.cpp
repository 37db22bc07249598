/*
 * Isolates git in tests by pointing HOME, XDG_CONFIG_HOME and GIT_CONFIG_GLOBAL at a temporary
 * home with a written global config, and by unsetting variables that would pick the repository,
 * add configuration, trace, set an identity or prompt. Each change is a ScopedEnv the sandbox
 * owns, undone on destruction. The free helpers run git as a child with the current environment
 * plus extra variables, and commit_to_bare builds commits in a bare repository through plumbing
 * commands.
 */
#include "testing/git_sandbox.h"

#include <stdexcept>

#include "corvix/support/text.h"

namespace corvix::testing {

namespace fs = std::filesystem;

GitSandbox::GitSandbox() {
  // The fixed identity lets commits succeed without any user setting, and defaultBranch names the
  // branch git init makes without -b.
  write_file(global_config(),
             "[user]\n\tname = Corvix Test\n\temail = corvix-test@example.com\n"
             "[init]\n\tdefaultBranch = trunk\n"
             "[advice]\n\tdetachedHead = false\n");
  // ScopedEnv cannot be copied or moved, so each one lives behind a unique_ptr and stays in place
  // while the vector grows.
  auto set = [&](const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  };
  set("HOME", home_.path().string());
  set("XDG_CONFIG_HOME", (home_.path() / ".config").string());
  set("GIT_CONFIG_GLOBAL", global_config().string());
  set("GIT_CONFIG_NOSYSTEM", "1");
  // Cleared so that an outer environment cannot choose the repository, add config, print traces,
  // override the configured identity or run a password prompt.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_CEILING_DIRECTORIES",
                           "GIT_CONFIG", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS", "GIT_TRACE", "GIT_TRACE_CURL",
                           "GIT_TRACE_PACKET", "GIT_TRACE2", "GIT_TRACE2_EVENT", "GIT_CURL_VERBOSE", "GIT_AUTHOR_NAME",
                           "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL", "GIT_ASKPASS",
                           "SSH_ASKPASS"}) {
    set(name, std::nullopt);
  }
}

GitSandbox::~GitSandbox() {
  // Restore in reverse order of setting.
  while (!env_.empty()) env_.pop_back();
}

support::ProcessResult git_result(const fs::path& cwd, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  support::Environment child = support::current_environment();
  // Entries in env override same-named variables of the current environment, which already carries
  // any sandbox settings.
  for (const auto& [k, v] : env) child[k] = v;
  return support::run_process(
      {.argv = argv, .cwd = cwd.string(), .env = child, .input = std::string(), .timeout = std::chrono::seconds(30)});
}

std::string git(const fs::path& cwd, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
  auto result = git_result(cwd, args, env);
  if (result.exit_code != 0) {
    std::string command = "git";
    for (const auto& a : args) command += " " + a;
    throw std::runtime_error(command + " failed (" + std::to_string(result.exit_code) + "): " + result.err);
  }
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

void make_bare(const fs::path& path) {
  fs::create_directories(path);
  git(path, {"init", "-q", "--bare"});
}

std::string commit_to_bare(const fs::path& bare, const std::string& branch,
                           const std::map<std::string, std::string>& files, const std::string& message) {
  TempDir scratch;
  // GIT_DIR points every command at the bare repository and GIT_INDEX_FILE at a scratch index, so
  // no work tree is needed and the repository's own index is untouched.
  const std::map<std::string, std::string> env{{"GIT_DIR", bare.string()},
                                               {"GIT_INDEX_FILE", (scratch.path() / "index").string()}};
  // For a missing branch, rev-parse exits non-zero and the commit becomes a root commit built from
  // an empty index; otherwise the parent's tree is read in so unlisted files are kept.
  const auto parent = git_result(bare, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, env);
  const std::string parent_id = support::trim(parent.out);
  if (parent.exit_code == 0) git(bare, {"read-tree", parent_id}, env);
  for (const auto& [path, content] : files) {
    // One scratch file is reused for every blob; each content is hashed into the object store
    // before the next overwrites it.
    write_file(scratch.path() / "blob", content);
    const std::string blob = git(bare, {"hash-object", "-w", (scratch.path() / "blob").string()}, env);
    // Each file enters as a regular non-executable blob, mode 100644, replacing any entry the
    // parent had at that path.
    git(bare, {"update-index", "--add", "--cacheinfo", "100644," + blob + "," + path}, env);
  }
  const std::string tree = git(bare, {"write-tree"}, env);
  std::vector<std::string> commit_args{"commit-tree", tree, "-m", message};
  // The parent is added only when the branch already existed.
  if (parent.exit_code == 0) commit_args.insert(commit_args.end(), {"-p", parent_id});
  const std::string commit = git(bare, commit_args, env);
  // The branch moves only after the commit object exists.
  git(bare, {"update-ref", "refs/heads/" + branch, commit}, env);
  return commit;
}

std::string make_repo_with_commit(const fs::path& path, const std::string& branch,
                                  const std::map<std::string, std::string>& files) {
  fs::create_directories(path);
  // -b names the initial branch, and --allow-empty still makes a commit when files is empty.
  git(path, {"init", "-q", "-b", branch});
  for (const auto& [name, content] : files) write_file(path / name, content);
  git(path, {"add", "-A"});
  git(path, {"commit", "-q", "--allow-empty", "-m", "local change"});
  return git(path, {"rev-parse", "HEAD"});
}

}  // namespace corvix::testing
