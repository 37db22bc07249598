/*
 * Reads, sets and checks a named remote of a repository through git remote and git config. URLs
 * are compared with _repo_urls_match, not as plain strings, so a trailing slash or ".git" suffix
 * makes no difference. _set_remote converges both the fetch and the push URL. _assert_origin
 * requires that origin's fetch URL matches and that exactly one push URL exists and matches.
 */
#include <sstream>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "corvix/support/text.h"

namespace corvix::app::services::repolane {
namespace {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // A dangling symlink counts as present because symlink_status does not follow it; any error
  // counts as absent.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::optional<std::string> GitService::_get_remote(const fs::path& root, const std::string& name) {
  const GitCommandResult result = runner->run(root, {"remote", "get-url", name}, {.check = false});
  // A failing get-url (no such remote) and blank output both mean there is no remote.
  if (result.returncode != 0) return std::nullopt;
  std::string url = support::trim(result.stdout);
  if (url.empty()) return std::nullopt;
  return url;
}

std::optional<std::string> GitService::_set_remote(const fs::path& root, const std::string& name,
                                                   const std::string& url) {
  const GitCommandResult current = runner->run(root, {"remote", "get-url", name}, {.check = false});
  std::optional<std::string> previous;
  if (current.returncode == 0) {
    // set-url runs only when the URLs differ. "--" keeps a name or URL starting with "-" from
    // being read as an option.
    if (!_repo_urls_match(current.stdout, url)) runner->run(root, {"remote", "set-url", "--", name, url});
    // Returns the URL in effect before the change, or nothing when the remote was just added.
    previous = current.stdout;
  } else {
    runner->run(root, {"remote", "add", "--", name, url});
  }
  // --replace-all leaves a single pushurl entry, so a later _assert_origin finds exactly one push
  // URL.
  runner->run(root, {"config", "--local", "--replace-all", "--", "remote." + name + ".pushurl", url});
  return previous;
}

bool GitService::origin_matches(const fs::path& root, const std::string& repo_url) {
  // Checking .git first keeps git from answering for an enclosing repository further up the tree.
  if (!entry_exists(root / ".git")) return false;
  const GitCommandResult result = runner->run(root, {"remote", "get-url", "origin"}, {.check = false});
  return result.returncode == 0 && _repo_urls_match(result.stdout, repo_url);
}

void GitService::_assert_origin(const fs::path& root, const std::string& repo_url) {
  const GitCommandResult fetch_url = runner->run(root, {"remote", "get-url", "origin"}, {.check = false});
  if (fetch_url.returncode != 0 || !_repo_urls_match(fetch_url.stdout, repo_url)) {
    throw domain::AppGitError("GIT-ORIGIN-MISMATCH", "Git origin 与当前应用的独立仓库不一致。",
                              {.fix_hint = "请重新执行 corvix app init。"});
  }
  const GitCommandResult push =
      runner->run(root, {"remote", "get-url", "--push", "--all", "origin"}, {.check = false});
  std::vector<std::string> push_urls;
  std::istringstream lines(push.stdout);
  // Blank lines are dropped. For example, two pushurl entries give two lines and fail the size
  // check below.
  for (std::string line; std::getline(lines, line);) {
    if (!support::trim(line).empty()) push_urls.push_back(line);
  }
  if (push.returncode != 0 || push_urls.size() != 1 || !_repo_urls_match(push_urls.front(), repo_url)) {
    throw domain::AppGitError("GIT-ORIGIN-MISMATCH", "Git origin 的 push URL 与当前应用仓库不一致。",
                              {.fix_hint = "请重新执行 corvix app init 收敛 origin push URL。"});
  }
}

}  // namespace corvix::app::services::repolane
