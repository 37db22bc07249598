// The backend's virtual environment and the frontend's pinned pnpm.
#include <cerrno>
#include <string>
#include <system_error>

#include "corvix/app/services/dev.h"
#include "corvix/app/services/dev/internal.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/text.h"

namespace corvix::app::services::dev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds the pnpm --version probe, so a hung pnpm fails as APP-DEV-TOOL instead of blocking.
constexpr auto kVersionProbeTimeout = 10s;

// "pnpm@" and three runs of ASCII digits joined by dots, nothing else; the
// version is what follows the "@".
std::optional<std::string> pinned_pnpm_version(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  constexpr std::string_view kPrefix = "pnpm@";
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  const std::string version = text.substr(kPrefix.size());
  int runs = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    ++runs;
    if (i == version.size()) break;
    if (version[i] != '.' || runs == 3) return std::nullopt;
    ++i;
  }
  // Catches texts that end after one or two runs, such as "9.12".
  if (runs != 3) return std::nullopt;
  return version;
}

// `command` is the argv prefix that runs pnpm, and `via` records whether that goes through
// corepack or calls pnpm directly.
Json package_manager_record(std::vector<std::string> command, const std::string& version, const char* via) {
  Json record = Json::object();
  record["command"] = std::move(command);
  record["package_manager"] = "pnpm";
  record["package_manager_version"] = version;
  record["package_manager_via"] = via;
  return record;
}

}  // namespace

std::string DevService::_ensure_virtualenv(const fs::path& root, const std::string& uv) {
  const fs::path interpreter =
      system->windows() ? root / ".venv" / "Scripts" / "python.exe" : root / ".venv" / "bin" / "python";
  // An existing interpreter is reused as it is; its Python version is not compared with
  // .python-version.
  if (internal::is_existing_regular_file(interpreter)) return interpreter.string();

  std::string version;
  try {
    const std::string bytes = support::read_file_bytes(root / ".python-version");
    if (!support::is_valid_utf8(bytes)) throw std::system_error(EILSEQ, std::generic_category(), "not UTF-8");
    // Trimmed so that a trailing line feed does not reach uv's --python argument.
    version = support::trim(bytes);
  } catch (const std::system_error&) {
    internal::raise_from("APP-DEV-PROJECT", "项目缺少 .python-version。");
  }
  // Runs uv in the project root; the interpreter path is returned without checking afterwards that
  // the file now exists.
  _run_command({uv, "venv", "--python", version, ".venv"}, root, "Python 虚拟环境创建失败。",
               {.stage = "virtualenv_create"});
  return interpreter.string();
}

Json DevService::_resolve_package_manager(const fs::path& frontend) {
  Json package;
  try {
    package = support::read_json_file(frontend / "package.json");
  } catch (const std::system_error&) {
    internal::raise_from("APP-DEV-PROJECT", "无法读取 frontend/package.json。");
  } catch (const support::JsonReadError&) {
    internal::raise_from("APP-DEV-PROJECT", "无法读取 frontend/package.json。");
  }
  // Stays null when package.json is not an object or has no packageManager member, and
  // pinned_pnpm_version rejects null.
  const Json* field = nullptr;
  if (package.is_object()) {
    const auto it = package.find("packageManager");
    if (it != package.end()) field = &*it;
  }
  const auto required = pinned_pnpm_version(field);
  if (!required)
    internal::raise("APP-DEV-PACKAGE-MANAGER", "frontend/package.json 的 packageManager 必须为 pnpm@<完整版本>。");

  // Corepack is preferred and is not probed; the command becomes "corepack pnpm".
  if (auto corepack = lookup("corepack")) return package_manager_record({*corepack, "pnpm"}, *required, "corepack");

  const auto pnpm = lookup("pnpm");
  if (!pnpm)
    internal::raise("APP-DEV-TOOL", "未检测到 corepack 或 pnpm " + *required + "，请启用 Corepack 后重试。");
  support::ProcessResult probe;
  try {
    // The probe runs in frontend/ with the full current environment.
    probe = system->run_captured({.argv = {*pnpm, "--version"},
                                  .cwd = frontend.string(),
                                  .env = system->environment(),
                                  .timeout = kVersionProbeTimeout});
  } catch (const support::SpawnError&) {
    internal::raise_from("APP-DEV-TOOL", "无法检测现有 pnpm 版本。");
  } catch (const support::ProcessTimeout&) {
    internal::raise_from("APP-DEV-TOOL", "无法检测现有 pnpm 版本。");
  }
  // A non-zero exit counts as an unknown, empty version, which can never equal the non-empty
  // required version. With 9.12.3 required, output "9.12.3\n" passes, while "9.15.0" raises with
  // both versions in the detail.
  const std::string actual = probe.exit_code == 0 ? support::trim(probe.out) : std::string();
  if (actual != *required) {
    Json detail = Json::object();
    detail["required_version"] = *required;
    detail["actual_version"] = actual;
    internal::raise("APP-DEV-PACKAGE-MANAGER",
                    "现有 pnpm 为 " + (actual.empty() ? std::string("未知版本") : actual) + "，项目要求 " + *required + "。",
                    {.fix_hint = "启用 Corepack，或安装与 frontend/package.json 完全匹配的 pnpm。", .detail = detail});
  }
  return package_manager_record({*pnpm}, *required, "direct");
}

}  // namespace corvix::app::services::dev
