/*
 * Wires a GitRunner to an environment service that reports a usable Git and, on request, installs
 * one. Both default to real instances when the options leave them unset. ensure_environment points
 * the runner at the git path the record reports, and _ensure_git checks that git's version against
 * domain::GIT_MIN_VERSION.
 */
#include "corvix/app/domain/constants.h"
#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "corvix/app/services/tolvane.h"

namespace corvix::app::services::repolane {

using domain::GitUnavailableError;

GitService::GitService(GitServiceOptions options)
    : runner(options.runner ? std::move(options.runner) : std::make_unique<GitRunner>()),
      environment_service(options.environment_service ? std::move(options.environment_service)
                                                      : std::make_unique<tolvane::TolvaneService>()) {}

GitService::~GitService() = default;

Json GitService::ensure_environment(EnsureEnvironmentOptions options) {
  Json record = environment_service->ensure({.install = options.install});
  // Anything but an object whose "ready" is boolean true counts as not ready. A non-empty
  // "message" string replaces the default text, and the whole record goes along as detail.
  const bool ready = record.is_object() && record.contains("ready") && record["ready"] == true;
  if (!ready) {
    std::string message = "本机 Git 环境未就绪。";
    if (record.is_object() && record.contains("message") && record["message"].is_string() &&
        !record["message"].get_ref<const std::string&>().empty()) {
      message = record["message"].get<std::string>();
    }
    throw GitUnavailableError("GIT-001", message,
                              {.fix_hint = "执行 corvix app ensure-git --install --json，并按返回状态完成权限或系统确认。",
                               .detail = record});
  }
  // The runner keeps this path for every later command.
  runner->set_executable(record["git_path"].get<std::string>());
  return record;
}

void GitService::_ensure_git(const std::filesystem::path& root) {
  const GitVersion version = _parse_git_version(runner->run(root, {"--version"}).stdout);
  // The message prints the parsed version as major.minor.patch, for example "2.25.1".
  if (version < domain::GIT_MIN_VERSION) {
    throw GitUnavailableError("GIT-001", "Git 版本过低：" + std::to_string(version[0]) + "." +
                                             std::to_string(version[1]) + "." + std::to_string(version[2]) +
                                             "，最低要求 2.30。");
  }
}

}  // namespace corvix::app::services::repolane
