// Which operating system and which native processor architecture this is.
#include <chrono>

#include "corvix/app/services/tolvane.h"
#include "corvix/support/process.h"
#include "corvix/support/text.h"

namespace corvix::app::services::tolvane {
namespace {

// Each sysctl query gets at most this long; a query that runs over counts as no answer.
constexpr std::chrono::seconds kSysctlTimeout{10};

std::string environment_value(const Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

std::string architecture_name(std::string_view raw) {
  // Names are trimmed and lower-cased before matching, so " AMD64\n" gives "x64"; an unknown name
  // comes back lower-cased as it is, an empty one as "unknown".
  const std::string normalised = support::unicode_lower(support::trim(raw));
  if (normalised == "amd64" || normalised == "x86_64" || normalised == "x64") return "x64";
  if (normalised == "arm64" || normalised == "aarch64") return "arm64";
  if (normalised == "x86" || normalised == "i386" || normalised == "i686") return "x86";
  if (normalised.empty()) return "unknown";
  return normalised;
}

}  // namespace

std::string TolvaneService::_platform_name() {
  // Mapped from `system`: "Darwin" gives "macos"; other names pass through lower-cased.
  const std::string lowered = support::unicode_lower(system);
  if (lowered == "windows") return "windows";
  if (lowered == "darwin") return "macos";
  if (lowered == "linux") return "linux";
  if (lowered.empty()) return "unknown";
  return lowered;
}

std::pair<std::string, bool> TolvaneService::_native_architecture(const std::string& platform_name) {
  std::string current = machine;
  bool translated = false;
  if (platform_name == "windows") {
    // The first non-empty value wins. Windows sets PROCESSOR_ARCHITEW6432 only for a 32-bit
    // process on 64-bit Windows, where PROCESSOR_ARCHITECTURE names the emulated architecture, so
    // it has to be read first.
    for (const std::string& value : {environment_value(environ, "PROCESSOR_ARCHITEW6432"),
                                     environment_value(environ, "PROCESSOR_ARCHITECTURE"), machine}) {
      if (!value.empty()) {
        current = value;
        break;
      }
    }
  } else if (platform_name == "macos") {
    const std::string lowered = support::unicode_lower(machine);
    // Only an x86-64 report is questioned, since a translated process on an arm64 Mac sees x86_64
    // here.
    if (lowered == "x86_64" || lowered == "amd64") {
      // A failed query gives nothing, which compares unequal to "1" and so counts as no.
      translated = _sysctl_value("sysctl.proc_translated") == "1";
      // hw.optional.arm64 is asked only when the process is not translated; either answer makes
      // the native architecture arm64.
      if (translated || _sysctl_value("hw.optional.arm64") == "1") current = "arm64";
    }
  }
  return {architecture_name(current), translated};
}

std::optional<std::string> TolvaneService::_sysctl_value(const std::string& key) {
  try {
    // -n prints only the value and -i ignores an unknown key rather than failing; the reply is
    // trimmed, so "1\n" reads "1".
    auto result = support::run_process({
        .argv = {fixed_path("/usr/sbin/sysctl").string(), "-in", key},
        .timeout = kSysctlTimeout,
    });
    if (result.exit_code != 0) return std::nullopt;
    return support::trim(result.out);
  } catch (const support::SpawnError&) {
    return std::nullopt;
  } catch (const support::ProcessTimeout&) {
    return std::nullopt;
  }
}

}  // namespace corvix::app::services::tolvane
