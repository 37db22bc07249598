// A TolvaneService with its private steps opened for tests, and a fake git
// that prints a chosen version and logs each call.
#pragma once

#include <string>

#include "corvix/app/services/tolvane.h"
#include "testing/fixtures.h"

namespace corvix::app::services::tolvane::testing {

class OpenTolvane : public TolvaneService {
 public:
  using TolvaneService::TolvaneService;
  using TolvaneService::_git_candidates;
  using TolvaneService::_git_version;
  using TolvaneService::_native_architecture;
  using TolvaneService::_platform_name;
  using TolvaneService::_sysctl_value;
  using TolvaneService::_install_windows;
  using TolvaneService::_windows_installer_url;
  using TolvaneService::_download;
  using TolvaneService::_assert_trusted_url;
  using TolvaneService::_verify_authenticode;
  using TolvaneService::_run_installer;
  using TolvaneService::_install_windows_with_winget;
  using TolvaneService::_install_macos;
  using TolvaneService::_brew_path;
};

// A git at `path` that appends its own path to `log` and prints `version`
// (a whole line such as "git version 2.40.1").
inline void write_fake_git(const std::filesystem::path& path, const std::string& version_line,
                           const std::filesystem::path& log) {
  corvix::testing::write_script(path, "echo \"$0\" >> '" + log.string() + "'\necho '" + version_line + "'");
}

}  // namespace corvix::app::services::tolvane::testing
