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
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvix::app::services::tolvane {

using Json = nlohmann::ordered_json;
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
  // The install flows; each returns an InstallResult.
  virtual InstallResult _install_windows(const std::string& architecture);
  virtual InstallResult _install_macos(const std::string& architecture, bool translated);

  // `absolute` (a fixed path such as "/usr/sbin/sysctl") under fixed_root.
  std::filesystem::path fixed_path(std::string_view absolute) const;
};

// The version in the output of `git --version`, or nothing.
std::optional<Version> _parse_git_version(std::string_view text);
// "2.30.0" for (2, 30, 0).
std::string _version_text(const Version& version);

}  // namespace corvix::app::services::tolvane
