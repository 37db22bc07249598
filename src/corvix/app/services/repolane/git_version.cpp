#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "corvix/support/regex.h"

namespace corvix::app::services::repolane {

GitVersion _parse_git_version(std::string_view text) {
  // \d would also take other scripts' digits in UTF mode; git prints ASCII.
  static const support::Regex version_re(R"(git version ([0-9]+)\.([0-9]+)(?:\.([0-9]+))?)");
  const auto match = version_re.search(text);
  if (!match) throw domain::GitUnavailableError("GIT-001", "无法解析 Git 版本：" + std::string(text));
  return {std::stoll(match->group(1)), std::stoll(match->group(2)),
          match->has(3) ? std::stoll(match->group(3)) : 0};
}

}  // namespace corvix::app::services::repolane
