#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "corvix/app/services/repolane/internal.h"

namespace corvix::app::services::repolane {
namespace {

namespace fs = std::filesystem;
using domain::AppGitError;

bool has_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Whether every leading component of `path` under `root` is a real directory
// or missing. git would replace a file or a symbolic link standing there (a
// link is never followed) with a directory, and its content would be lost.
bool leading_components_are_directories(const fs::path& root, const std::string& path) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(root / path.substr(0, slash), ec).type();
    if (type == fs::file_type::not_found) return true;  // nothing deeper exists either
    if (ec || type != fs::file_type::directory) return false;
  }
  return true;
}

}  // namespace

Json GitService::initialize(const fs::path& root, const InitializeOptions& options) {
  const std::string& branch = options.branch;
  internal::validate_repo_url(options.repo_url);
  internal::validate_branch(branch);
  // The URL goes into .git/config (origin, push URL, credential key), where a
  // password would sit in the clear.
  if (internal::url_without_password(options.repo_url) != options.repo_url) {
    Json detail = Json::object();
    detail["repo_url"] = _redact(internal::url_without_password(options.repo_url));
    throw AppGitError("GIT-INVALID-URL", "应用仓库地址带有密码，不能写入 Git 配置。",
                      {.fix_hint = "去掉地址中的密码，用 --credential-username 固定用户名，令牌交给 Git 凭据管理器。",
                       .detail = std::move(detail)});
  }

  fs::create_directories(root);
  _ensure_git(root);

  const bool git_created = !has_entry(root / ".git");
  if (git_created) {
    runner->run(root, {"init"});
  } else {
    _assert_on_branch(root);
  }

  if (options.credential_username && !options.credential_username->empty()) {
    runner->run(root, {"config", "--local", "--replace-all", "--", "credential." + options.repo_url + ".username",
                       *options.credential_username});
  }

  std::optional<std::string> remote_sha = probe_remote_branch(root, {.repo_url = options.repo_url, .branch = branch});
  // Which refs outlive the call is known only now: the remote-tracking ref
  // is deleted below when the remote has no such branch.
  if (!git_created) _assert_branch_replaceable(root, branch, remote_sha.has_value());
  const std::optional<std::string> previous_origin = _get_remote(root, "origin");
  _set_remote(root, "origin", options.repo_url);

  if (!remote_sha) {
    _clear_remote_tracking(root, branch);
  } else {
    remote_sha = _fetch_remote_branch(root, branch);
  }

  const bool head_exists = runner->run(root, {"rev-parse", "--verify", "HEAD"}, {.check = false}).returncode == 0;
  if (!head_exists) {
    // What is missing in the working tree is restored first: should that
    // fail, no branch points at the remote commit yet, so its files cannot
    // show as deleted (and be pushed as deletions) later.
    if (remote_sha) _checkout_missing_remote_files(root, branch);
    runner->run(root, {"symbolic-ref", "HEAD", internal::branch_ref(branch)});
    if (remote_sha) {
      // Index and branch take the remote commit; the working tree is left
      // as it is.
      runner->run(root, {"reset", "--mixed", internal::tracking_ref(branch), "--"});
    }
  } else {
    runner->run(root, {"branch", "-M", "--", branch});
    if (remote_sha) {
      const GitCommandResult ancestry = runner->run(
          root, {"merge-base", "--is-ancestor", internal::tracking_ref(branch), "HEAD"}, {.check = false});
      if (ancestry.returncode != 0) {
        throw AppGitError("GIT-003", "远端 " + branch + " 包含本地尚未合并的提交，拒绝自动合并无关历史。",
                          {.fix_hint = "先人工核对并合并 origin/" + branch + "；禁止使用 force push。"});
      }
    }
  }
  // In full: a local branch named "origin/<branch>" would make the short
  // name ambiguous.
  if (remote_sha) runner->run(root, {"branch", "--set-upstream-to=" + internal::tracking_ref(branch), "--", branch});

  // The result reports what the remote holds at the end of the call.
  remote_sha = probe_remote_branch(root, {.repo_url = options.repo_url, .branch = branch});

  // git shows a URL's user information masked, so an origin that already is
  // the URL written above reads back in its redacted form.
  const bool same_origin =
      previous_origin && (*previous_origin == options.repo_url || *previous_origin == _redact(options.repo_url));
  Json result = Json::object();
  result["git_created"] = git_created;
  result["previous_origin"] = previous_origin && !same_origin ? Json(*previous_origin) : Json(nullptr);
  result["remote_branch"] = branch;
  result["remote_branch_sha"] = remote_sha ? Json(*remote_sha) : Json(nullptr);
  result["remote_branch_exists"] = remote_sha.has_value();
  return result;
}

void GitService::_assert_on_branch(const fs::path& root) {
  const GitCommandResult head = runner->run(root, {"symbolic-ref", "--quiet", "--short", "HEAD"}, {.check = false});
  if (head.returncode != 0 || head.stdout.empty()) {
    throw AppGitError("GIT-DETACHED-HEAD", "当前项目处于 detached HEAD，无法绑定应用仓库。",
                      {.fix_hint = "请先切换到本地分支后重新执行 corvix app init。"});
  }
}

void GitService::_assert_branch_replaceable(const fs::path& root, const std::string& branch,
                                            bool tracking_ref_survives) {
  const std::string target = internal::branch_ref(branch);
  if (runner->run(root, {"symbolic-ref", "--quiet", "HEAD"}, {.check = false}).stdout == target) return;
  if (runner->run(root, {"rev-parse", "--verify", "--quiet", target}, {.check = false}).returncode != 0) return;
  // Renaming the current branch onto `branch` (or resetting it) would drop
  // whatever only that branch reaches; a ref the call deletes keeps nothing.
  std::vector<std::string> args{"rev-list", "-n", "1", target, "--not", "--exclude=" + target};
  if (!tracking_ref_survives) args.push_back("--exclude=" + internal::tracking_ref(branch));
  args.push_back("--all");
  const GitCommandResult only_there = runner->run(root, args);
  if (!only_there.stdout.empty()) {
    throw AppGitError("GIT-LOCAL-BRANCH-CONFLICT", "本地已有 " + branch + " 分支，且包含其他分支没有的提交，拒绝覆盖。",
                      {.fix_hint = "请先合并或重命名本地 " + branch + " 分支后重新执行 corvix app init。"});
  }
}

void GitService::_checkout_missing_remote_files(const fs::path& root, const std::string& branch) {
  // -z keeps names unquoted, and the raw bytes keep them exact: a name may
  // hold a carriage return, blanks at either end or bytes that are not UTF-8.
  // The long form is "<mode> <type> <id>\t<path>".
  const std::string listing =
      runner->run(root, {"ls-tree", "-r", "-z", internal::tracking_ref(branch)}, {.raw_stdout = true}).stdout;
  std::vector<std::string> missing;
  std::size_t start = 0;
  while (start < listing.size()) {
    auto end = listing.find('\0', start);
    if (end == std::string::npos) end = listing.size();
    const std::string_view entry = std::string_view(listing).substr(start, end - start);
    start = end + 1;
    const auto tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string path(entry.substr(tab + 1));
    if (path.empty() || !leading_components_are_directories(root, path) || has_entry(root / path)) continue;
    missing.push_back(path);
  }
  for (const std::string& path : missing) {
    // A literal pathspec: a remote file named "*.md" is that one file, not a
    // pattern that would overwrite every local Markdown file.
    runner->run(root, {"checkout", internal::tracking_ref(branch), "--", ":(literal)" + path});
  }
}

void GitService::_clear_remote_tracking(const fs::path& root, const std::string& branch) {
  runner->run(root, {"update-ref", "-d", internal::tracking_ref(branch)});
  runner->run(root, {"branch", "--unset-upstream"}, {.check = false});
}

std::string GitService::_fetch_remote_branch(const fs::path& root, const std::string& branch) {
  // The source is named in full: a bare name would let a remote tag of the
  // same name win, and a leading "+" would force the update.
  const GitCommandResult fetch = runner->run(
      root, {"fetch", "origin", internal::branch_ref(branch) + ":" + internal::tracking_ref(branch)}, {.check = false});
  if (fetch.returncode != 0) _raise_git_transport_error(fetch);
  const GitCommandResult tip =
      runner->run(root, {"rev-parse", "--verify", internal::tracking_ref(branch)}, {.check = false});
  if (tip.returncode == 0 && _is_sha(tip.stdout)) return tip.stdout;
  throw AppGitError("GIT-REPO-NOT-READY", "远端仓库尚未准备好 " + branch + " 分支。",
                    {.fix_hint = "稍后重新执行；仓库和 " + branch + " 应由 Vantry create 创建。"});
}

}  // namespace corvix::app::services::repolane
