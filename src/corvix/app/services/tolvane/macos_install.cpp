// The macOS install flow: Homebrew, else MacPorts, else the command-line
// developer tools.
#include "corvix/app/services/tolvane.h"
#include "corvix/support/executable_lookup.h"
#include "corvix/support/text.h"
#include "error_cause.h"

namespace corvix::app::services::tolvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHomebrewMessage = "已按 Git 官网推荐方式通过 Homebrew 安装 Git。";

bool is_regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The status member is left out when none is given, as for a Homebrew run or a successful MacPorts
// run.
InstallResult result(std::optional<std::string_view> status, std::string_view method, std::string_view message) {
  InstallResult out = Json::object();
  if (status) out["status"] = *status;
  out["install_method"] = method;
  out["message"] = message;
  return out;
}

}  // namespace

std::optional<std::string> TolvaneService::_brew_path(const std::string& architecture, bool translated) {
  // The fixed location for the reported architecture is preferred over whatever the search path
  // finds; _native_architecture reports arm64 for a translated process, so such a process tries
  // the arm64 location first.
  const fs::path fixed = fixed_path(architecture == "arm64" ? "/opt/homebrew/bin/brew" : "/usr/local/bin/brew");
  if (is_regular_file_at(fixed)) return fixed.string();
  auto found = support::find_executable("brew", support::process_search_path());
  // A translated process must not pick the x86-64 Homebrew of /usr/local.
  const std::string intel_prefix = fixed_path("/usr/local").string() + "/";
  // rfind at position 0 is a prefix test: a brew found under /usr/local while translated is
  // refused, so the flow falls through to MacPorts or the developer tools.
  if (translated && found && found->rfind(intel_prefix, 0) == 0) return std::nullopt;
  return found;
}

InstallResult TolvaneService::_install_macos(const std::string& architecture, bool translated) {
  // The order is fixed: Homebrew when a usable brew exists, else MacPorts when port is on the
  // search path, else xcode-select.
  if (const auto brew = _brew_path(architecture, translated)) {
    const auto probe = support::run_process(
        {.argv = {*brew, "list", "--versions", "git"}, .env = environ, .timeout = timeouts.brew_probe});
    // An exit of 0 with some output means git is already listed, so it is upgraded; an empty list
    // or a failing probe means install. The action also names the method, e.g. "homebrew-upgrade".
    const std::string action = probe.exit_code == 0 && !support::trim(probe.out).empty() ? "upgrade" : "install";
    const auto run =
        support::run_process({.argv = {*brew, action, "git"}, .env = environ, .timeout = timeouts.brew_install});
    // A failure carries brew's trimmed stderr in the detail and its exit code in the message.
    if (run.exit_code != 0) {
      Json detail = Json::object();
      detail["stderr"] = support::trim(run.err);
      throw domain::AppGitError("GIT-INSTALL-FAILED",
                                "Homebrew " + action + " git 失败：exit=" + std::to_string(run.exit_code),
                                {.detail = std::move(detail)});
    }
    return result(std::nullopt, "homebrew-" + action, kHomebrewMessage);
  }

  if (const auto port = support::find_executable("port", support::process_search_path())) {
    // An unknown effective user id counts as not root, so without root nothing is run and the
    // caller is told to obtain elevation.
    if (effective_user_id().value_or(1) != 0)
      return result("elevation_required", "macports", "MacPorts 安装 Git 需要系统权限，请由宿主申请权限后重试。");
    const auto run =
        support::run_process({.argv = {*port, "install", "git"}, .env = environ, .timeout = timeouts.port_install});
    if (run.exit_code != 0) {
      Json detail = Json::object();
      detail["stderr"] = support::trim(run.err);
      throw domain::AppGitError("GIT-INSTALL-FAILED", "MacPorts 安装 Git 失败：exit=" + std::to_string(run.exit_code),
                                {.detail = std::move(detail)});
    }
    return result(std::nullopt, "macports", "已按 Git 官网推荐方式通过 MacPorts 安装 Git。");
  }

  support::ProcessResult run;
  try {
    // By name, looked up on the search path of the service's environment.
    run = support::run_process({.argv = {"xcode-select", "--install"}, .env = environ, .timeout = timeouts.xcode_select});
  } catch (const support::SpawnError& e) {
    std::throw_with_nested(
        domain::AppGitError("GIT-INSTALLER-UNAVAILABLE", std::string("无法启动 Apple Command Line Tools：") + e.what()));
  }
  // stderr is preferred when it has anything, else stdout.
  const std::string output = support::trim(run.err.empty() ? run.out : run.err);
  // A non-zero exit whose text contains "already installed", in any case, is not a failure; it
  // gets the same result as a started install.
  if (run.exit_code != 0 && support::unicode_lower(output).find("already installed") == std::string::npos) {
    throw domain::AppGitError("GIT-INSTALL-FAILED", "启动 Apple Command Line Tools 安装失败：" +
                                                        (output.empty() ? std::to_string(run.exit_code) : output));
  }
  // The result asks the user to finish the system window and check again; nothing here waits for
  // the install.
  return result("user_confirmation_required", "apple-command-line-tools",
                "已发起 Apple Command Line Tools 安装，请完成系统窗口后重新检测。");
}

}  // namespace corvix::app::services::tolvane
