/*
 * Turns `git --version` output into a (major, minor, patch) triple, with patch 0 when the text
 * gives none; GIT-001 carries the text when no version is found.
 */
#include <string>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "corvix/support/git_version_text.h"

namespace corvix::app::services::repolane {

GitVersion _parse_git_version(std::string_view text) {
  const auto found = support::find_git_version(text);
  if (!found) throw domain::GitUnavailableError("GIT-001", "无法解析 Git 版本：" + std::string(text));
  return {std::stoll(std::string(found->major)), std::stoll(std::string(found->minor)),
          found->patch ? std::stoll(std::string(*found->patch)) : 0};
}

}  // namespace corvix::app::services::repolane
