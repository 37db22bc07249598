// What git says about the old project.
//
// The old project is outside input and the audit promises not to change it,
// so every query runs with settings that keep git from acting on the
// project's own configuration or writing into it: no file-system monitor
// (a configured one is a program git would start), no optional locks (so
// `status` does not refresh and rewrite the index), and the ceiling at the
// project's parent (so a broken `.git` does not make git answer for an
// enclosing repository).
#include <cstdlib>
#include <map>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/paths.h"
#include "corvix/support/text.h"

namespace corvix::app::services::migration {
namespace {

namespace fs = std::filesystem;

// The caller's own GIT_CONFIG_COUNT entries stay; ours comes last.
std::map<std::string, std::string> read_only_environment(const fs::path& source_root) {
  std::map<std::string, std::string> env;
  env["GIT_OPTIONAL_LOCKS"] = "0";
  std::error_code ec;
  fs::path absolute = fs::absolute(source_root, ec);
  if (ec) absolute = source_root;
  env["GIT_CEILING_DIRECTORIES"] = fs::path(path_text(absolute.string())).parent_path().string();

  long count = 0;
  if (const char* existing = std::getenv("GIT_CONFIG_COUNT")) {
    char* end = nullptr;
    const long parsed = std::strtol(existing, &end, 10);
    if (*existing != '\0' && *end == '\0' && parsed >= 0 && parsed < 10000) count = parsed;
  }
  env["GIT_CONFIG_COUNT"] = std::to_string(count + 1);
  env["GIT_CONFIG_KEY_" + std::to_string(count)] = "core.fsmonitor";
  env["GIT_CONFIG_VALUE_" + std::to_string(count)] = "false";
  return env;
}

Json not_detected() {
  Json record = Json::object();
  record["detected"] = false;
  record["branch"] = nullptr;
  record["commit"] = nullptr;
  record["status"] = Json::array();
  return record;
}

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

Json MigrationService::_git_info(const fs::path& source_root) {
  if (!path_exists(source_root / ".git")) return not_detected();

  const repolane::GitRunOptions options{.check = false, .env_overrides = read_only_environment(source_root)};
  auto run = [&](std::vector<std::string> args) { return git_runner->run(source_root, args, options); };
  try {
    const auto top = run({"rev-parse", "--show-toplevel"});
    if (top.returncode != 0) return not_detected();
    const auto branch = run({"rev-parse", "--abbrev-ref", "HEAD"});
    const auto commit = run({"rev-parse", "HEAD"});
    const auto status = run({"status", "--short"});

    Json record = Json::object();
    record["detected"] = true;
    record["root"] = top.stdout;
    record["branch"] = text_or_null(branch.stdout);
    // In a repository without commits `rev-parse HEAD` fails and echoes
    // "HEAD"; that is no commit.
    record["commit"] = commit.returncode == 0 ? text_or_null(commit.stdout) : Json(nullptr);
    record["status"] = status.stdout.empty() ? Json::array() : Json(support::split_lines(status.stdout));
    return record;
  } catch (const domain::AppError& error) {
    Json record = not_detected();
    record["error"] = error.code();
    return record;
  }
}

}  // namespace corvix::app::services::migration
