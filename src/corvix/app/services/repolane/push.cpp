/*
 * Commits pending work and pushes HEAD to the app repository's branch, allowing only a
 * fast-forward. push_all validates its inputs, checks git's version and the repository, keeps the
 * local binding file out of commits and confirms that origin points at the app repository. It then
 * probes the remote branch; when the branch exists it is fetched, so the tracking ref can be
 * tested as an ancestor of HEAD. The result reports the local and the remote commit ids, whether a
 * commit was made and whether a push happened.
 */
#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "corvix/app/services/repolane/internal.h"

namespace corvix::app::services::repolane {
namespace {

namespace fs = std::filesystem;
using domain::AppGitError;

// Path relative to the project root; the file must be ignored and never be in the index.
constexpr const char* kBindingFile = ".corvix/app.json";

bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

Json GitService::push_all(const fs::path& root, const PushOptions& options) {
  const std::string& branch = options.branch;
  internal::validate_repo_url(options.repo_url);
  internal::validate_branch(branch);

  _ensure_git(root);
  if (!something_at(root / ".git")) {
    throw AppGitError("GIT-NOT-INITIALIZED", "当前目录尚未初始化 Git。", {.fix_hint = "请先执行 corvix app init。"});
  }
  _assert_binding_ignored(root);
  _assert_origin(root, options.repo_url);

  std::optional<std::string> remote_sha = probe_remote_branch(root, {.repo_url = options.repo_url, .branch = branch});
  if (!remote_sha) {
    // With no remote branch, the local tracking ref is cleared and the ancestry check below is
    // skipped.
    _clear_remote_tracking(root, branch);
  } else {
    // The id returned by _fetch_remote_branch replaces the probed one for the comparison below.
    remote_sha = _fetch_remote_branch(root, branch);
  }

  const GitCommandResult head = runner->run(root, {"rev-parse", "--verify", "HEAD"}, {.check = false});
  // On an unborn branch rev-parse fails, so head_exists is false.
  const bool head_exists = head.returncode == 0 && _is_sha(head.stdout);
  const bool dirty = !runner->run(root, {"status", "--porcelain"}).stdout.empty();
  // MERGE_HEAD exists only during an unfinished merge; committing then concludes the merge even
  // when nothing else changed.
  const bool merging = _is_sha(runner->run(root, {"rev-parse", "--verify", "MERGE_HEAD"}, {.check = false}).stdout);

  if (dirty) {
    runner->run(root, {"add", "-A"});
    // Checked again because staging everything could have put the binding file into the index.
    _assert_binding_ignored(root);
  }
  bool committed = false;
  if (dirty || merging) {
    runner->run(root, {"commit", "-m", options.message});
    committed = true;
  } else if (!head_exists) {
    throw AppGitError("GIT-NO-COMMIT", "当前项目没有可推送的 Git commit。");
  }
  // With check on, a failure here throws GIT-010.
  const std::string commit_sha = runner->run(root, {"rev-parse", "--verify", "HEAD"}).stdout;

  auto result = [&](const std::string& remote_commit_sha, bool pushed) {
    Json out = Json::object();
    out["commit_sha"] = commit_sha;
    out["remote_commit_sha"] = remote_commit_sha;
    out["committed"] = committed;
    out["pushed"] = pushed;
    return out;
  };

  if (remote_sha) {
    const GitCommandResult ancestry = runner->run(
        root, {"merge-base", "--is-ancestor", internal::tracking_ref(branch), "HEAD"}, {.check = false});
    if (ancestry.returncode != 0) {
      throw AppGitError("GIT-003", "远端 " + branch + " 包含本地尚未合并的提交，已拒绝非 fast-forward 推送。",
                        {.fix_hint = "先合并 origin/" + branch + " 后重试；禁止使用 force push。"});
    }
    // When local and remote are at the same commit, nothing is pushed and "pushed" is false.
    if (commit_sha == *remote_sha) return result(*remote_sha, false);
  }

  // The destination is named in full so a new branch is created even from a
  // detached HEAD, and a remote tag of the same name is never the target.
  const GitCommandResult push =
      runner->run(root, {"push", "-u", "origin", "HEAD:" + internal::branch_ref(branch)}, {.check = false});
  // non_fast_forward lets a rejected push map to GIT-003 rather than a generic failure.
  if (push.returncode != 0) _raise_git_transport_error(push, {.non_fast_forward = true, .branch = branch});

  // The branch is probed again so the returned remote id is the one the remote reports after the
  // push.
  const std::optional<std::string> confirmed =
      probe_remote_branch(root, {.repo_url = options.repo_url, .branch = branch});
  if (!confirmed) {
    throw AppGitError("GIT-REPO-NOT-READY", "Git push 成功后仍无法读取远端 " + branch + "。",
                      {.fix_hint = "检查目标仓库的默认分支和 Git 服务状态。"});
  }
  return result(*confirmed, true);
}

void GitService::_assert_binding_ignored(const fs::path& root) {
  if (!something_at(root / kBindingFile)) return;
  const GitCommandResult tracked =
      runner->run(root, {"ls-files", "--error-unmatch", "--", kBindingFile}, {.check = false});
  const GitCommandResult ignored = runner->run(root, {"check-ignore", "-q", "--", kBindingFile}, {.check = false});
  // The push is refused when the file is already in the index or when check-ignore does not report
  // it as ignored.
  if (tracked.returncode == 0 || ignored.returncode != 0) {
    throw AppGitError("APP-BINDING-TRACKED", ".corvix/app.json 是本地绑定文件，禁止进入 Git 提交。",
                      {.fix_hint = "在项目 .gitignore 中加入 .corvix/；如已跟踪，请先从 Git 索引移除。"});
  }
}

}  // namespace corvix::app::services::repolane
