/*
 * Maps a failed remote git command to a coded AppGitError by searching its output for markers
 * without regard to case. The checks run in order: non-fast-forward markers (only when the caller
 * asks) give GIT-003, authentication markers give GIT-002, and anything else gives GIT-010 with
 * the full detail.
 */
#include <array>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "corvix/support/text.h"

namespace corvix::app::services::repolane {
namespace {

// Lower-case substrings, matched against the lower-cased detail.
constexpr std::array<std::string_view, 3> kNonFastForwardMarkers = {"non-fast-forward", "fetch first", "rejected"};

constexpr std::array<std::string_view, 9> kAuthenticationMarkers = {
    "authentication",          "credential", "unauthorized", "not authorized", "access denied",
    "could not read username", "terminal prompts disabled", "403", "401"};

constexpr std::string_view kRepositoryNotFound = "repository not found";

// Accepts any range of string views and returns true at the first marker found.
bool contains_any(const std::string& text, auto markers) {
  for (std::string_view marker : markers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void GitService::_raise_git_transport_error(const GitCommandResult& result, const TransportErrorOptions& options) {
  const std::string detail = !result.stderr.empty()   ? result.stderr
                             : !result.stdout.empty() ? result.stdout
                                                      : "exit=" + std::to_string(result.returncode);
  const std::string lowered = support::unicode_lower(detail);

  // This is tested first. For example, "! [rejected] main -> main (fetch first)" becomes GIT-003
  // even if authentication words also appear.
  if (options.non_fast_forward && contains_any(lowered, kNonFastForwardMarkers)) {
    throw domain::AppGitError("GIT-003", "远端 " + options.branch + " 已领先，已拒绝非 fast-forward 推送。",
                              {.fix_hint = "先合并 origin/" + options.branch + " 后重试；禁止使用 force push。"});
  }
  // "repository not found" counts as a credential problem only when the caller sets
  // repository_not_found_is_auth; otherwise it falls through to GIT-010.
  const bool not_found_is_auth =
      options.repository_not_found_is_auth && lowered.find(kRepositoryNotFound) != std::string::npos;
  if (not_found_is_auth || contains_any(lowered, kAuthenticationMarkers)) {
    throw domain::AppGitError("GIT-002", "Git 凭据缺失、失效或无仓库写权限。",
                              {.fix_hint = "重新执行命令以自动刷新认证；持续失败请检查 Vantry 与 Git 服务。"});
  }
  throw domain::AppGitError("GIT-010", "Git 远端操作失败：" + detail);
}

}  // namespace corvix::app::services::repolane
