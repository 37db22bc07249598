/*
 * Detects Git on the host and, when asked, installs it. check() takes the candidate paths for the
 * current platform and architecture and reads each one's version. It keeps the highest version and
 * builds a JSON record comparing it with GIT_MIN_VERSION. ensure() starts from check() and calls
 * the Windows or macOS installer only when Git is not ready and installation was requested. An
 * installer's stop status is merged over that first record and returned. Otherwise it probes again
 * and throws GIT-VERIFY-FAILED unless the new probe is ready.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>

#include "corvix/app/domain/constants.h"
#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/tolvane.h"
#include "corvix/support/process.h"

namespace corvix::app::services::tolvane {
namespace {

using domain::GIT_MIN_VERSION;

constexpr std::string_view kReadyMessage = "Git 环境已就绪。";
constexpr std::string_view kMissingMessage = "未检测到可用 Git。";
// check() appends the minimum version text and a closing full stop to this prefix.
constexpr std::string_view kTooOldMessage = "Git 版本过低，最低要求 ";
constexpr std::string_view kPlatformUnsupportedMessage = "当前平台只检测 Git，不自动安装系统软件。";

// True for the three statuses an installer returns instead of throwing when it cannot go on.
// ensure() hands these back without re-probing. A missing or non-string status is not a stop.
bool is_stop_status(const Json& result) {
  if (!result.contains("status") || !result["status"].is_string()) return false;
  const auto& s = result["status"].get_ref<const std::string&>();
  return s == "platform_unsupported" || s == "elevation_required" || s == "user_confirmation_required";
}

// A copy of `record` with every key of `result` written over it: known keys
// keep their place, new ones are appended.
Json merged(const Json& record, const Json& result) {
  Json out = record;
  for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = it.value();
  return out;
}

// Returns the uname() machine field (for example "x86_64") or the sysname field (for example
// "Linux"). A failing uname() gives an empty string instead of an error.
std::string host_field(bool machine) {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return machine ? u.machine : u.sysname;
}

// An override counts only when it is present and non-empty, so an empty string falls back to the
// host value.
std::string or_host(const std::optional<std::string>& value, bool machine) {
  return value && !value->empty() ? *value : host_field(machine);
}

}  // namespace

// Each option left unset is filled from the running process. The default user-id callable calls
// geteuid() each time it is invoked, not once here.
TolvaneService::TolvaneService(TolvaneOptions options)
    : environ(options.environ ? std::move(*options.environ) : support::current_environment()),
      system(or_host(options.system, false)),
      machine(or_host(options.machine, true)),
      fixed_root(std::move(options.fixed_root)),
      timeouts(options.timeouts),
      http_test_hooks(std::move(options.http_test_hooks)),
      effective_user_id(options.effective_user_id
                            ? std::move(options.effective_user_id)
                            : [] { return std::optional<long long>(static_cast<long long>(::geteuid())); }) {}

TolvaneService::~TolvaneService() = default;

// Moves an absolute path under fixed_root, because relative_path() drops the root. With fixed_root
// "/tmp/r", "/usr/bin/git" becomes "/tmp/r/usr/bin/git". An empty fixed_root gives "usr/bin/git".
std::filesystem::path TolvaneService::fixed_path(std::string_view absolute) const {
  return fixed_root / std::filesystem::path(absolute).relative_path();
}

GitStatusRecord TolvaneService::check() {
  const std::string platform = _platform_name();
  const auto [architecture, translated] = _native_architecture(platform);

  struct Found {
    Version version;
    std::filesystem::path path;
    std::string detected_via;
  };
  std::vector<Found> found;
  // Candidates whose version cannot be read are dropped. The detection method travels with each
  // path so the record can say how the chosen one was found.
  for (const auto& candidate : _git_candidates(platform, architecture)) {
    if (auto version = _git_version(candidate.path)) found.push_back({*version, candidate.path, candidate.detected_via});
  }
  const std::string minimum = _version_text(GIT_MIN_VERSION);

  Json record = Json::object();
  // With nothing found, every Git field is null, so the record has the same keys as in the found
  // case.
  if (found.empty()) {
    record["ready"] = false;
    record["status"] = "missing";
    record["platform"] = platform;
    record["architecture"] = architecture;
    record["translated"] = translated;
    record["git_path"] = nullptr;
    record["detected_via"] = nullptr;
    record["git_version"] = nullptr;
    record["minimum_version"] = minimum;
    record["install_method"] = nullptr;
    record["message"] = kMissingMessage;
    return record;
  }

  // Highest version wins; of equal versions the first found (max_element
  // keeps the first of equal maxima).
  const auto best = std::max_element(found.begin(), found.end(),
                                     [](const Found& a, const Found& b) { return a.version < b.version; });
  // Readiness depends only on the best version. A Git that is found but too old still reports its
  // path and version, with status version_unsupported.
  const bool ready = best->version >= GIT_MIN_VERSION;
  record["ready"] = ready;
  record["status"] = ready ? "ready" : "version_unsupported";
  record["platform"] = platform;
  record["architecture"] = architecture;
  record["translated"] = translated;
  record["git_path"] = best->path.string();
  record["detected_via"] = best->detected_via;
  record["git_version"] = _version_text(best->version);
  record["minimum_version"] = minimum;
  record["install_method"] = nullptr;
  record["message"] = ready ? std::string(kReadyMessage) : std::string(kTooOldMessage) + minimum + "。";
  return record;
}

GitStatusRecord TolvaneService::ensure(EnsureOptions options) {
  Json first = check();
  // Already ready, or no install requested: the first probe is returned unchanged.
  if (first["ready"] == true || !options.install) return first;

  const Json platform = first["platform"];
  InstallResult installation;
  if (platform == "windows") {
    installation = _install_windows(first["architecture"].get<std::string>());
  } else if (platform == "macos") {
    installation = _install_macos(first["architecture"].get<std::string>(), first["translated"] == true);
  } else {
    Json out = first;
    out["status"] = "platform_unsupported";
    out["message"] = kPlatformUnsupportedMessage;
    return out;
  }

  // A stop status means nothing was installed. The installer's keys (status, message,
  // install_method) overwrite the probe's, and ready is forced to false.
  if (is_stop_status(installation)) {
    Json out = merged(first, installation);
    out["ready"] = false;
    return out;
  }

  // A fresh probe reports what is now on the system, whatever the installer said.
  Json probe = check();
  if (probe["ready"] != true) {
    Json detail = Json::object();
    detail["installation"] = installation;
    detail["probe"] = probe;
    throw domain::AppGitError("GIT-VERIFY-FAILED", "Git 安装流程结束后仍未检测到满足版本要求的 Git。",
                              {.fix_hint = "核对系统安装状态后重新执行 corvix app ensure-git --install --json。",
                               .detail = std::move(detail)});
  }
  // Probe fields come first and installer keys override them. detected_via is then set to
  // "installed", whichever candidate the probe found.
  Json out = merged(probe, installation);
  out["detected_via"] = "installed";
  out["ready"] = true;
  out["status"] = "ready";
  return out;
}

}  // namespace corvix::app::services::tolvane
