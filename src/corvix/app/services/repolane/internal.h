// Internals shared by the files of the repository service.
#pragma once

#include <string>
#include <string_view>

#include "corvix/app/services/repolane.h"

namespace corvix::app::services::repolane::internal {

// Refuse outside values before they reach git's argument lists: a URL that
// is empty, starts with "-", is not valid UTF-8, holds control characters or
// uses git's "<transport>::<address>" form (AppGitError "GIT-INVALID-URL"); a
// branch that is not a valid branch name, not valid UTF-8 or starts with "-"
// ("GIT-INVALID-BRANCH").
void validate_repo_url(std::string_view url);
void validate_branch(std::string_view branch);

// `url` without the password of its user information ("https://u:p@h/x"
// becomes "https://u@h/x"); other URLs come back unchanged.
std::string url_without_password(std::string_view url);

// "refs/heads/<branch>" and "refs/remotes/origin/<branch>": commands name
// refs in full so a tag or local branch of a similar name is never taken.
std::string branch_ref(const std::string& branch);
std::string tracking_ref(const std::string& branch);

// The remote-branch probe's reading of `git ls-remote <url> refs/heads/<b>`:
// the commit id on the line whose ref is exactly refs/heads/<branch>, nothing
// when no line has that ref. Throws GIT-REPO-NOT-READY when that line, or a
// line git should never print, holds no commit id.
std::optional<std::string> commit_of_branch(const std::string& ls_remote_output, const std::string& branch);

// Removes a Basic credential from raw output bytes: every occurrence of the
// header and of the encoded credential, and the token itself wherever it
// stands as a whole token (neither letter, digit nor "_" right before or
// after it where the token itself begins or ends with one), so a short token
// never cuts into words or commit ids around it.
void scrub_credential(std::string& bytes, std::string_view header, std::string_view encoded, std::string_view token);

}  // namespace corvix::app::services::repolane::internal
