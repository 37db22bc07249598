// The silent run of a verified installer.
#include <cerrno>

#include "corvix/app/services/tolvane.h"

namespace corvix::app::services::tolvane {

support::ProcessResult TolvaneService::_run_installer(const std::filesystem::path& installer) {
  std::vector<std::string> argv{installer.string()};
  argv.insert(argv.end(), WINDOWS_INSTALLER_ARGS.begin(), WINDOWS_INSTALLER_ARGS.end());
  try {
    return support::run_process({.argv = std::move(argv), .env = environ, .timeout = timeouts.installer});
  } catch (const support::SpawnError& e) {
    // A refusal for lack of rights is the installer's own "elevation
    // required" exit status, so the flow can report it as such. (Windows
    // reports it as system error 740 as well; this process layer sees only
    // the errno form.)
    if (e.code().value() == EACCES || e.code().value() == EPERM) return {740, "", "elevation required"};
    std::throw_with_nested(domain::AppGitError("GIT-INSTALL-FAILED", std::string("启动 Git 安装器失败：") + e.what()));
  } catch (const support::ProcessTimeout&) {
    std::throw_with_nested(domain::AppGitError("GIT-INSTALL-FAILED", "Git 安装器执行超时。"));
  }
}

}  // namespace corvix::app::services::tolvane
