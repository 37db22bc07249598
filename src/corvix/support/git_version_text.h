// Finding the version in what `git --version` prints.
#pragma once

#include <optional>
#include <string_view>

namespace corvix::support {

// The ASCII digit runs of a version.
struct VersionDigits {
  std::string_view major;
  std::string_view minor;
  std::optional<std::string_view> patch;  // absent in "git version 2.30"
};

// The first "git version <major>.<minor>[.<patch>]" in `text`, each number
// one or more ASCII digits ("git version 2.45.1.windows.1" gives 2, 45, 1);
// nothing when there is none. Case-sensitive. The result views `text`.
std::optional<VersionDigits> find_git_version(std::string_view text);

}  // namespace corvix::support
