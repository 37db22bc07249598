// The Windows install flow: the official installer under control, WinGet as
// the fallback when no installer can be obtained.
#include <stdlib.h>

#include "corvix/app/services/tolvane.h"
#include "corvix/support/executable_lookup.h"
#include "corvix/support/text.h"
#include "error_cause.h"
#include "installer_name.h"

namespace corvix::app::services::tolvane {
namespace {

namespace fs = std::filesystem;

// The values written to install_method, telling the caller which of the two routes produced the
// result.
constexpr std::string_view kOfficialMethod = "git-scm-official-installer";
constexpr std::string_view kWingetMethod = "winget-git.git";

// A fresh private directory "corvix-git-*" in the system's temporary
// directory. It goes with its content when the object does, on every path
// out; remove() does it early and reports a failure.
class TemporaryDirectory {
 public:
  // mkdtemp replaces the six X characters in place and creates the directory with owner-only
  // permissions. string::data() is writable since C++17. On failure, errno is captured in the
  // thrown filesystem_error.
  TemporaryDirectory() {
    std::string templ = (fs::temp_directory_path() / "corvix-git-XXXXXX").string();
    if (!::mkdtemp(templ.data()))
      throw fs::filesystem_error("cannot create a temporary directory", fs::path(templ),
                                 std::error_code(errno, std::generic_category()));
    path_ = templ;
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    // An empty path_ means remove() has already run, so there is nothing left to delete.
    if (path_.empty()) return;
    std::error_code ignored;  // already failing: the first error is the one to report
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void remove() {
    // path_ is cleared before remove_all, so if remove_all throws, the destructor does not try a
    // second time.
    fs::path path = std::move(path_);
    path_.clear();
    fs::remove_all(path);
  }

 private:
  fs::path path_;
};

// Only failures to obtain the installer move on to WinGet. A signature failure or a failed
// installer run propagates as it is.
bool falls_back_to_winget(const domain::AppGitError& e) {
  return e.code() == "GIT-DOWNLOAD-FAILED" || e.code() == "GIT-INSTALLER-UNAVAILABLE";
}

}  // namespace

InstallResult TolvaneService::_install_windows(const std::string& architecture) {
  // Only x64 and arm64 have an installer flow. Any other architecture returns a stop status
  // instead of throwing, so ensure() reports it without verifying.
  if (architecture != "x64" && architecture != "arm64") {
    InstallResult result = Json::object();
    result["status"] = "platform_unsupported";
    result["install_method"] = nullptr;
    result["message"] = "Git 官网没有适用于当前 Windows 架构的受控安装流程：" + architecture;
    return result;
  }

  // Declared outside the try so the result records can still use them after the directory is gone.
  std::string url;
  std::string publisher;
  support::ProcessResult outcome;
  try {
    url = _windows_installer_url(architecture);
    const auto name = installer_file_name(url);
    if (!name)
      throw domain::AppGitError("GIT-INSTALLER-UNAVAILABLE", "Git for Windows Setup 地址没有可用的文件名：" + url);
    // Created only once a usable file name is known. Any exception below deletes it, with its
    // contents, through the destructor.
    TemporaryDirectory directory;
    const fs::path installer = directory.path() / *name;
    _download(url, installer);
    publisher = _verify_authenticode(installer);
    // File systems with execute bits start nothing without one; the file
    // is ours, verified, in a directory only we can enter.
    fs::permissions(installer, fs::perms::owner_exec, fs::perm_options::add);
    outcome = _run_installer(installer);
    // Removed explicitly on success, so a cleanup failure surfaces here. A filesystem_error is not
    // an AppGitError, so it passes the catch below.
    directory.remove();
  } catch (const domain::AppGitError& e) {
    // The WinGet route gets the original error and attaches it as official_error to its own
    // failures.
    if (falls_back_to_winget(e)) return _install_windows_with_winget(e);
    throw;
  }

  // An installer exit code of 740 is reported as elevation_required, a stop status that ensure()
  // returns to the caller without re-probing.
  if (outcome.exit_code == 740) {
    InstallResult result = Json::object();
    result["status"] = "elevation_required";
    result["install_method"] = kOfficialMethod;
    result["installer_url"] = url;
    result["installer_publisher"] = publisher;
    result["message"] = "Git for Windows 安装需要系统权限，请由宿主申请权限后重试。";
    return result;
  }
  // Any other nonzero exit throws, with trimmed stderr and stdout in detail.
  if (outcome.exit_code != 0) {
    Json detail = Json::object();
    detail["stderr"] = support::trim(outcome.err);
    detail["stdout"] = support::trim(outcome.out);
    throw domain::AppGitError("GIT-INSTALL-FAILED",
                              "Git for Windows 安装器退出码异常：" + std::to_string(outcome.exit_code),
                              {.detail = std::move(detail)});
  }
  InstallResult result = Json::object();
  result["install_method"] = kOfficialMethod;
  result["installer_url"] = url;
  result["installer_publisher"] = publisher;
  result["message"] = "已从 Git 官网入口安装 Git for Windows。";
  return result;
}

InstallResult TolvaneService::_install_windows_with_winget(const domain::AppGitError& original_error) {
  const std::string search_path = support::process_search_path();
  // winget.exe is searched for first, then the bare name, on the same search path.
  auto winget = support::find_executable("winget.exe", search_path);
  if (!winget) winget = support::find_executable("winget", search_path);
  if (!winget) {
    Json detail = Json::object();
    detail["official_error"] = original_error.to_dict();
    // The new error is thrown with the official-route error attached as its cause.
    throw_caused_by(domain::AppGitError("GIT-INSTALLER-UNAVAILABLE", "Git 官网直装失败，且当前系统没有可用 WinGet。",
                                        {.detail = std::move(detail)}),
                    original_error);
  }

  // --id Git.Git with -e asks WinGet for an exact id match. --silent and --disable-interactivity
  // keep it from prompting. It runs with the service's environment and the winget timeout.
  const support::ProcessResult result = support::run_process({
      .argv = {*winget, "install", "--id", "Git.Git", "-e", "--source", "winget", "--silent",
               "--accept-package-agreements", "--accept-source-agreements", "--disable-interactivity"},
      .env = environ,
      .timeout = timeouts.winget,
  });
  if (result.exit_code != 0) {
    Json detail = Json::object();
    detail["official_error"] = original_error.to_dict();
    detail["stderr"] = support::trim(result.err);
    throw domain::AppGitError("GIT-INSTALL-FAILED", "WinGet 安装 Git 失败：exit=" + std::to_string(result.exit_code),
                              {.detail = std::move(detail)});
  }
  // Unlike the official route, no installer URL or publisher is recorded.
  InstallResult success = Json::object();
  success["install_method"] = kWingetMethod;
  success["message"] = "Git 官网直装不可用，已使用官网推荐的 WinGet 安装 Git。";
  return success;
}

}  // namespace corvix::app::services::tolvane
