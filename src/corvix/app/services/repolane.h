// The app repository: the Git command runner, and the service that binds a
// local project directory to the app's repository on the platform and pushes
// it there.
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
//
// GitService owns one GitRunner and one TolvaneService. Its operations block
// the caller while git runs, keep nothing between calls and roll back none of
// the git steps they finished before a failure. Every command that talks to
// the remote runs with the failure check off and has its failure classified
// as GIT-003 (the remote is ahead), GIT-002 (credentials) or GIT-010.
//
// Repository URLs and branch names come from outside and end up in git's
// argument lists: every public operation that takes them refuses, before any
// git runs, a URL that git would read as an option or as a "<transport>::"
// address or that holds control characters or is not valid UTF-8 (AppGitError
// "GIT-INVALID-URL"), and a branch that is not a valid branch name or not
// valid UTF-8 ("GIT-INVALID-BRANCH").
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include "corvix/support/json.h"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvix/app/domain/constants.h"
#include "corvix/app/services/tolvane.h"

namespace corvix::app::services::repolane {

using Json = ::corvix::support::Json;

// The environment variable that hands the command a platform token. git never
// sees it: the runner removes it from every child's environment.
inline constexpr const char* GIT_TOKEN_VARIABLE = "CORVIX_GIT_TOKEN";

// What one git run produced. Both streams are decoded as UTF-8 (invalid bytes
// replaced), stripped of surrounding white space, then redacted; stdout is
// left as git wrote it when the run asked for raw_stdout.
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
  // Variables removed from the child's environment (before the overrides are
  // laid over it).
  std::vector<std::string> env_remove;
  // Return stdout as the bytes git wrote: not decoded, stripped nor redacted
  // (lists of file names, which may hold any byte but NUL). stderr is
  // handled as usual.
  bool raw_stdout = false;
  // Applied to the bytes of both streams before anything else touches them,
  // so a secret is found as it was written (removes what the caller passed
  // to git and a remote may echo).
  std::function<void(std::string& bytes)> scrub_output;
};

class GitRunner {
 public:
  explicit GitRunner(GitRunnerOptions options = {});

  // Replaces the executable for later runs; no check is made.
  void set_executable(std::string executable);

  // Runs `executable args...` in `cwd`, in a session of its own (no
  // controlling terminal: whatever would ask on it fails at once) that dies
  // with the caller, without CORVIX_GIT_TOKEN in its environment (hooks
  // included). Throws GitUnavailableError "GIT-001"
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

struct GitServiceOptions {
  // The runner of every git command; a new GitRunner with its defaults when
  // absent.
  std::unique_ptr<GitRunner> runner;
  // Detects (and on request installs) Git; a new TolvaneService with its
  // defaults when absent.
  std::unique_ptr<tolvane::TolvaneService> environment_service;
};

struct EnsureEnvironmentOptions {
  // Install or upgrade Git where the platform allows it.
  bool install = true;
};

struct InitializeOptions {
  std::string repo_url;  // required
  std::string branch = std::string(domain::GIT_DEFAULT_BRANCH);
  // The platform's Git user name, pinned for repo_url; nothing is written when
  // absent or empty.
  std::optional<std::string> credential_username;
};

struct ProbeOptions {
  std::string repo_url;  // required
  std::string branch = std::string(domain::GIT_DEFAULT_BRANCH);
  // Count a remote "repository not found" as a credential failure (GIT-002):
  // hosting services answer so for a private repository and bad credentials.
  bool repository_not_found_is_auth = false;
};

struct BasicAuthProbeOptions {
  std::string repo_url;  // required
  std::string username;  // required, non-empty
  std::string token;     // required, non-empty
  std::string branch = std::string(domain::GIT_DEFAULT_BRANCH);
};

struct PushOptions {
  std::string repo_url;  // required
  std::string message;   // required: the commit message, passed to git unchanged
  std::string branch = std::string(domain::GIT_DEFAULT_BRANCH);
};

struct TransportErrorOptions {
  // The failed command was a push: a rejection means the remote is ahead.
  bool non_fast_forward = false;
  // Named in the GIT-003 message and fix hint.
  std::string branch = std::string(domain::GIT_DEFAULT_BRANCH);
  bool repository_not_found_is_auth = false;
};

class GitService {
 public:
  explicit GitService(GitServiceOptions options = {});
  virtual ~GitService();
  GitService(const GitService&) = delete;
  GitService& operator=(const GitService&) = delete;

  // Makes sure a usable Git is installed (TolvaneService::ensure) and points
  // the runner at it. Returns the GitStatusRecord as ensure returned it.
  // Throws GitUnavailableError "GIT-001" (the record as detail) when Git is
  // not ready; ensure's own errors pass through.
  Json ensure_environment(EnsureEnvironmentOptions options = {});

  // Binds `root` (created when missing) to the app repository: creates the
  // Git repository when there is none, pins the credential user name, points
  // origin and its single push URL at repo_url, names the local branch
  // `branch`, takes over the remote branch's history when it exists and sets
  // the upstream. Files the remote branch tracks are restored only where
  // nothing exists locally, before the unborn local branch takes the remote
  // commit, so a failed restore leaves HEAD as it was. Returns {git_created, previous_origin,
  // remote_branch, remote_branch_sha, remote_branch_exists}.
  // repo_url is written into .git/config, so one carrying a password is
  // refused (GIT-INVALID-URL) before anything happens.
  // Throws GIT-DETACHED-HEAD, GIT-LOCAL-BRANCH-CONFLICT (a local `branch`
  // holding commits no other ref has would be replaced), GIT-003 (the remote
  // holds commits the local history lacks), GIT-REPO-NOT-READY, and what the
  // probes, the runner and the version gate throw.
  Json initialize(const std::filesystem::path& root, const InitializeOptions& options);

  // Whether origin of the repository at `root` is repo_url (compared through
  // _repo_urls_match). False without ".git", and then no git runs.
  bool origin_matches(const std::filesystem::path& root, const std::string& repo_url);

  // The commit id at the tip of refs/heads/<branch> on repo_url, with the
  // user's own Git credentials; nothing when the remote has no such branch.
  // Throws GIT-002/GIT-010 for a failed remote, GIT-REPO-NOT-READY for an
  // answer that holds no commit id.
  std::optional<std::string> probe_remote_branch(const std::filesystem::path& root, const ProbeOptions& options);

  // The same with a user name and token for this one call, sent as an HTTP
  // Basic header scoped to repo_url through git's environment configuration;
  // credential helpers and other extra headers are switched off for the call.
  // The secret never reaches an argument list, a file, or an error text.
  // Throws GIT-002 for an empty user name or token (and runs no git).
  std::optional<std::string> probe_remote_branch_with_basic_auth(const std::filesystem::path& root,
                                                                 const BasicAuthProbeOptions& options);

  // Commits the whole working tree when there is something to commit and
  // pushes HEAD to `branch` with an ordinary push. Returns {commit_sha,
  // remote_commit_sha, committed, pushed}. Throws GIT-NOT-INITIALIZED,
  // APP-BINDING-TRACKED, GIT-ORIGIN-MISMATCH, GIT-NO-COMMIT, GIT-003,
  // GIT-REPO-NOT-READY, and what the probes and the runner throw.
  Json push_all(const std::filesystem::path& root, const PushOptions& options);

  // Set once by the constructor; the service owns both. ensure_environment
  // changes the runner's executable.
  const std::unique_ptr<GitRunner> runner;
  const std::unique_ptr<tolvane::TolvaneService> environment_service;

 protected:
  // Raises GIT-001 when the runner's git is older than GIT_MIN_VERSION or
  // prints no version. REQUIRES: `root` exists.
  virtual void _ensure_git(const std::filesystem::path& root);

  // Raises GIT-DETACHED-HEAD unless HEAD names a local branch (unborn is fine).
  virtual void _assert_on_branch(const std::filesystem::path& root);
  // Raises GIT-LOCAL-BRANCH-CONFLICT when binding would replace a local
  // `branch`, other than the current one, holding commits that no ref
  // surviving the binding reaches: refs/remotes/origin/<branch> counts only
  // when `tracking_ref_survives` (the remote has the branch, so it is fetched
  // rather than deleted).
  virtual void _assert_branch_replaceable(const std::filesystem::path& root, const std::string& branch,
                                          bool tracking_ref_survives);
  // Checks out, one by one and as literal paths named byte for byte, the
  // files of the remote branch for which nothing exists locally. A file is
  // skipped when any leading component of its path exists locally as
  // anything but a real directory (a file, a symbolic link), which git would
  // replace. The whole list is read and checked before the first checkout.
  virtual void _checkout_missing_remote_files(const std::filesystem::path& root, const std::string& branch);
  // Deletes refs/remotes/origin/<branch> and the current branch's upstream.
  virtual void _clear_remote_tracking(const std::filesystem::path& root, const std::string& branch);
  // Fetches refs/heads/<branch> of origin into refs/remotes/origin/<branch>
  // (never forced) and returns its commit id. Throws GIT-002/GIT-010 for a
  // failed fetch, GIT-REPO-NOT-READY when no commit id comes back.
  virtual std::string _fetch_remote_branch(const std::filesystem::path& root, const std::string& branch);

  // The fetch URL of remote `name` (redacted), or nothing.
  virtual std::optional<std::string> _get_remote(const std::filesystem::path& root, const std::string& name);
  // Adds or re-points remote `name` (left alone when it already matches) and
  // pins its single push URL to `url` exactly. Returns the previous URL.
  virtual std::optional<std::string> _set_remote(const std::filesystem::path& root, const std::string& name,
                                                 const std::string& url);
  // Raises GIT-ORIGIN-MISMATCH unless origin's fetch URL and its one push URL
  // are repo_url.
  virtual void _assert_origin(const std::filesystem::path& root, const std::string& repo_url);

  // Classifies a failed remote command; always throws.
  [[noreturn]] virtual void _raise_git_transport_error(const GitCommandResult& result,
                                                       const TransportErrorOptions& options = {});

  // Raises APP-BINDING-TRACKED when .corvix/app.json exists and is tracked by
  // Git or not ignored.
  virtual void _assert_binding_ignored(const std::filesystem::path& root);
};

// (major, minor, patch).
using GitVersion = std::array<long long, 3>;

// The version in the output of `git --version` ("git version 2.39.3 (Apple
// Git-146)" gives {2, 39, 3}; a missing patch is 0). Throws
// GitUnavailableError "GIT-001" when there is none.
GitVersion _parse_git_version(std::string_view text);

// True only for 40 lower-case hexadecimal digits, nothing around them.
bool _is_sha(std::string_view value);

// The canonical form of a repository URL: for "http://" and "https://" URLs
// the lower-cased scheme and host, the port unless 0, and the path without
// one final ".git" and trailing slashes (user information, query and
// fragment dropped); any other URL trimmed, without trailing slashes and one
// final ".git". Throws std::invalid_argument for a web URL whose port is not
// a number from 0 to 65535.
std::string _normalize_repo_url(std::string_view url);

// Whether two repository URLs have the same canonical form.
bool _repo_urls_match(std::string_view left, std::string_view right);

}  // namespace corvix::app::services::repolane
