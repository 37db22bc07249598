// Git detection and installation.
//
// TolvaneService finds the usable Git on this machine and reports it as a
// GitStatusRecord; on request it installs or upgrades Git under control
// (Windows: the official installer, checked and run silently, with WinGet as
// fallback; macOS: Homebrew, MacPorts or the command-line developer tools).
//
// A GitStatusRecord is an ordered JSON object with the keys ready, status,
// platform, architecture, translated, git_path, detected_via, git_version,
// minimum_version, install_method, message, followed by installer_url and
// installer_publisher only after the official Windows installer ran.
//
// The service keeps its construction values and nothing else: every call
// probes the machine afresh. Calls block the caller's thread; child processes
// run one after another. Every private step is a protected virtual member so
// a derived class can replace any one of them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include "corvix/support/json.h"
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvix/app/domain/exceptions.h"
#include "corvix/support/html_tags.h"
#include "corvix/support/http_client.h"
#include "corvix/support/process.h"

namespace corvix::app::services::tolvane {

// The Git project's official Windows download page. It is fetched for the
// installer link and is the base against which its relative links resolve.
inline constexpr std::string_view WINDOWS_INSTALL_PAGE = "https://git-scm.com/install/windows";

// The only hosts an installer download may touch, each request and each
// redirect target alike: the Git project's website, the code-hosting
// service's main host (which the chosen installer link must name), and the
// two user-content hosts its release downloads redirect to. Exact names: a
// subdomain is not trusted.
inline constexpr std::array<std::string_view, 4> TRUSTED_DOWNLOAD_HOSTS = {
    "git-scm.com", "github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com"};

// The switches after the installer's path that make Git for Windows Setup
// install silently.
inline constexpr std::array<std::string_view, 6> WINDOWS_INSTALLER_ARGS = {
    "/VERYSILENT", "/NORESTART", "/NOCANCEL", "/SP-", "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS"};

// The most redirects one installer download follows (so at most 9 requests).
inline constexpr int MAX_REDIRECTS = 8;

// The largest accepted installer, in bytes (250 MiB); exactly this is kept.
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = 250ULL * 1024 * 1024;

// Collects the href of every "a" start tag of a page, in document order,
// duplicates kept, each exactly as the reader delivered it (lower-cased
// names, character references resolved; not trimmed, not resolved as a
// URL). Tags without href, or with an empty or value-less href, add nothing;
// of repeated href attributes the last counts.
class LinkParser : public support::HtmlTagReader {
 public:
  LinkParser() = default;
  void handle_starttag(const std::string& tag, const std::vector<support::HtmlAttribute>& attrs) override;

  std::vector<std::string> links;
};

using Json = ::corvix::support::Json;
using GitStatusRecord = Json;
using InstallResult = Json;
using Environment = std::map<std::string, std::string>;
// (major, minor, patch), compared element by element.
using Version = std::array<long long, 3>;

// One git executable worth probing: its canonical path and how it was found
// ("path" or "standard_location").
struct Candidate {
  std::filesystem::path path;
  std::string detected_via;
  bool operator==(const Candidate&) const = default;
};

// Time limits of the install flows. The defaults are the real ones; tests
// shorten them.
struct InstallTimeouts {
  // Each phase of the download-page request (connecting, each read).
  std::chrono::milliseconds page{30'000};
  // Each phase of an installer download request; the transfer as a whole
  // has no limit.
  std::chrono::milliseconds download{120'000};
  std::chrono::milliseconds powershell{60'000};
  std::chrono::milliseconds installer{900'000};
  std::chrono::milliseconds winget{900'000};
  std::chrono::milliseconds brew_probe{60'000};
  std::chrono::milliseconds brew_install{1'800'000};
  std::chrono::milliseconds port_install{1'800'000};
  std::chrono::milliseconds xcode_select{30'000};
};

struct TolvaneOptions {
  // The environment to copy; the process environment when absent. An empty
  // map is kept as an empty environment.
  std::optional<Environment> environ;
  // Operating-system name ("Windows", "Darwin", "Linux", ...); the host's
  // when absent or empty.
  std::optional<std::string> system;
  // Processor type ("AMD64", "x86_64", "arm64", ...); the host's when absent
  // or empty.
  std::optional<std::string> machine;
  // Where the fixed absolute paths of the platforms ("/usr/sbin/sysctl", the
  // macOS git and Homebrew locations) are looked up. "/" in production; tests
  // move it into a temporary directory.
  std::filesystem::path fixed_root = "/";
  // Test seams; the defaults are the real behaviour.
  InstallTimeouts timeouts;
  // Where the HTTPS requests really connect and which authority they trust.
  support::HttpTestHooks http_test_hooks;
  // The process's effective user id, nothing where the platform has none.
  // Unset: the real one.
  std::function<std::optional<long long>()> effective_user_id;
};

struct EnsureOptions {
  // Install or upgrade Git when it is missing or too old.
  bool install = false;
};

class TolvaneService {
 public:
  explicit TolvaneService(TolvaneOptions options = {});
  virtual ~TolvaneService();

  // Looks for Git and reports it; installs nothing. Never raises for a
  // missing or broken Git: that is the "missing" or "version_unsupported"
  // record. Virtual because ensure() reaches it through the instance.
  virtual GitStatusRecord check();

  // check(), and when Git is not usable and `install` is set, the platform's
  // install flow followed by a second check. Throws AppGitError
  // "GIT-VERIFY-FAILED" when Git is still not usable after a finished flow,
  // and lets the install flows' own errors through.
  GitStatusRecord ensure(EnsureOptions options = {});

  // Construction values, never changed afterwards.
  const Environment environ;
  const std::string system;
  const std::string machine;
  const std::filesystem::path fixed_root;
  const InstallTimeouts timeouts;
  const support::HttpTestHooks http_test_hooks;
  const std::function<std::optional<long long>()> effective_user_id;

 protected:
  // Platform name: "windows", "macos", "linux", another lower-cased system
  // name, or "unknown".
  virtual std::string _platform_name();
  // (architecture, translated): the native processor architecture, seen
  // through x86-64 translation on an arm64 Mac.
  virtual std::pair<std::string, bool> _native_architecture(const std::string& platform_name);
  // A macOS kernel setting read with sysctl, trimmed; nothing when it cannot
  // be read.
  virtual std::optional<std::string> _sysctl_value(const std::string& key);
  // The git executables to probe, search-path hit first, de-duplicated.
  virtual std::vector<Candidate> _git_candidates(const std::string& platform_name, const std::string& architecture);
  // The version of one git executable, or nothing when it gives none.
  virtual std::optional<Version> _git_version(const std::filesystem::path& executable);

  // The Windows flow: the official installer for "x64" or "arm64" (link from
  // the download page, trusted download into a fresh "corvix-git-*"
  // temporary directory, signature check, silent run), falling back to
  // WinGet only when no installer could be obtained (GIT-DOWNLOAD-FAILED,
  // GIT-INSTALLER-UNAVAILABLE). Returns the "platform_unsupported" result
  // for other architectures, "elevation_required" when the installer exits
  // 740, or the success result with installer_url and installer_publisher.
  // Throws AppGitError GIT-SOURCE-UNTRUSTED, GIT-SIGNATURE-INVALID,
  // GIT-INSTALL-FAILED, and what the fallback throws; uncoded failures
  // (PowerShell time-out, temporary directory errors) pass unchanged. The
  // temporary directory is gone whenever this returns or throws.
  virtual InstallResult _install_windows(const std::string& architecture);
  // The https URL of the Git for Windows Setup for `architecture` ("arm64":
  // a name ending "-arm64.exe"; anything else "-64-bit.exe"): the first link
  // of WINDOWS_INSTALL_PAGE on the code-hosting main host, under the
  // project's release downloads, whose last path segment starts "Git-".
  // Throws AppGitError GIT-DOWNLOAD-FAILED (page unreadable, any non-2xx
  // status) or GIT-INSTALLER-UNAVAILABLE (no such link).
  virtual std::string _windows_installer_url(const std::string& architecture);
  // Downloads `url` into `target`, following at most MAX_REDIRECTS
  // redirects by hand, each target checked by _assert_trusted_url before it
  // is requested, the body limited to MAX_INSTALLER_BYTES and refused when
  // empty. Throws AppGitError GIT-SOURCE-UNTRUSTED or GIT-DOWNLOAD-FAILED;
  // a failed download leaves no file it created behind.
  virtual void _download(const std::string& url, const std::filesystem::path& target);
  // Throws AppGitError GIT-SOURCE-UNTRUSTED unless `url` is https on one of
  // TRUSTED_DOWNLOAD_HOSTS. Sends nothing.
  virtual void _assert_trusted_url(const std::string& url);
  // The signer subject of a validly signed `installer`, as PowerShell's
  // Get-AuthenticodeSignature reports it; the path reaches PowerShell only
  // through the variable CORVIX_GIT_INSTALLER. Throws AppGitError
  // GIT-SIGNATURE-INVALID; a PowerShell time-out or start failure passes
  // unchanged.
  virtual std::string _verify_authenticode(const std::filesystem::path& installer);
  // Runs `installer` with WINDOWS_INSTALLER_ARGS and returns its outcome,
  // whatever its exit status; a start refused for lack of permission is the
  // outcome 740, "", "elevation required". Throws AppGitError
  // GIT-INSTALL-FAILED for other start failures and the time-out.
  virtual support::ProcessResult _run_installer(const std::filesystem::path& installer);
  // Installs the package "Git.Git" with WinGet after the official attempt
  // ended in `original_error`. Throws AppGitError GIT-INSTALLER-UNAVAILABLE
  // (no WinGet) or GIT-INSTALL-FAILED (non-zero exit), both carrying
  // original_error's record as official_error.
  virtual InstallResult _install_windows_with_winget(const domain::AppGitError& original_error);
  // The macOS flow: Homebrew (install, or upgrade when it has git), else
  // MacPorts (only as root), else the command-line developer tools, which
  // ask the user ("user_confirmation_required"). Throws AppGitError
  // GIT-INSTALL-FAILED or GIT-INSTALLER-UNAVAILABLE; a time-out or start
  // failure of brew or port passes unchanged.
  virtual InstallResult _install_macos(const std::string& architecture, bool translated);
  // The brew to use: the fixed location of the architecture when a file is
  // there, else the search path's, except a /usr/local one for a translated
  // process; nothing when there is none.
  virtual std::optional<std::string> _brew_path(const std::string& architecture, bool translated);

  // `absolute` (a fixed path such as "/usr/sbin/sysctl") under fixed_root.
  std::filesystem::path fixed_path(std::string_view absolute) const;
};

// The version in the output of `git --version`, or nothing.
std::optional<Version> _parse_git_version(std::string_view text);
// "2.30.0" for (2, 30, 0).
std::string _version_text(const Version& version);

}  // namespace corvix::app::services::tolvane
