// What git says about the old project.
//
// The old project is outside input and the audit promises to run nothing of
// it and not to change it, so every query runs with settings that keep git
// from acting on the project's own configuration or writing into it: no
// file-system monitor (a configured one is a program git would start), no
// optional locks (so `status` does not refresh and rewrite the index), the
// ceiling at the project's parent (so a broken `.git` does not make git
// answer for an enclosing repository), and, for `status`, every filter
// driver the project or its submodules configure emptied: `status` runs a
// file's clean filter to compare a file whose status data changed, in the
// project and, through the `git status` it starts there, in each submodule.
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/paths.h"
#include "corvix/support/redact.h"
#include "corvix/support/text.h"

namespace corvix::app::services::migration {
namespace {

namespace fs = std::filesystem;

using ConfigEntries = std::vector<std::pair<std::string, std::string>>;

// The caller's own GIT_CONFIG_COUNT entries stay; ours come after them, so
// they win.
std::map<std::string, std::string> read_only_environment(const fs::path& source_root,
                                                         const ConfigEntries& extra = {}) {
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
  ConfigEntries entries{{"core.fsmonitor", "false"}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  for (const auto& [key, value] : entries) {
    env["GIT_CONFIG_KEY_" + std::to_string(count)] = key;
    env["GIT_CONFIG_VALUE_" + std::to_string(count)] = value;
    ++count;
  }
  env["GIT_CONFIG_COUNT"] = std::to_string(count);
  return env;
}

// Bounds on what one audit neutralises; a project past them is not queried
// with `status` at all (see collect_filter_drivers).
constexpr std::size_t kMaxFilterDrivers = 256;
constexpr std::size_t kMaxSubmodules = 128;

// Whether git's output, as the runner hands it back, may differ from the
// bytes git wrote: bytes that are not UTF-8 became U+FFFD, a line break may
// have been a carriage return, and credentials were masked with "***". A
// name read from such a text cannot be named back to git exactly.
bool may_be_altered(std::string_view text) {
  return text.find("\xEF\xBF\xBD") != std::string_view::npos || text.find('\n') != std::string_view::npos ||
         text.find("***") != std::string_view::npos;
}

std::vector<std::string_view> split_at_nul(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Runs git in a directory; `raw` keeps standard output as git wrote it.
using Run = std::function<repolane::GitCommandResult(const fs::path&, std::vector<std::string>, bool raw)>;

// What the runner makes of git's output as text (invalid bytes replaced,
// carriage returns made line feeds, credentials masked), for one entry of an
// output read raw.
std::string as_runner_text(std::string_view bytes) {
  return support::redact_credentials(support::normalize_newlines(support::decode_utf8_lossy(bytes)));
}

// Adds the names of the filter drivers configured for the repository at
// `dir` to `names`, then does the same for every populated submodule below
// it. Reading configuration and the index runs no program. False when the
// drivers cannot be known exactly: git failed to answer, a name or a
// submodule path came back altered, or there were more than the bounds.
bool collect_filter_drivers(const Run& run, const fs::path& dir, std::set<std::string>& names,
                            std::size_t& submodules) {
  const auto config =
      run(dir, {"config", "-z", "--name-only", "--get-regexp", R"(^filter\..*\.(clean|smudge|process)$)"}, false);
  if (config.returncode != 0 && config.returncode != 1) return false;  // 1: none configured
  for (std::string_view key : split_at_nul(config.stdout)) {
    const std::size_t last_dot = key.rfind('.');
    if (may_be_altered(key) || !key.starts_with("filter.") || last_dot <= 7) return false;
    names.emplace(key.substr(7, last_dot - 7));
  }
  if (names.size() > kMaxFilterDrivers) return false;

  // Gitlinks of the index, wherever the working directory lies in the tree.
  // The listing names every file of the project; read raw, only the
  // gitlinks among them are made text, as the runner would have made them.
  const auto index = run(dir, {"ls-files", "--stage", "-z", "--", ":/"}, true);
  if (index.returncode != 0) return false;
  for (std::string_view raw_entry : split_at_nul(index.stdout)) {
    if (!raw_entry.starts_with("160000 ")) continue;
    const std::string entry_text = as_runner_text(raw_entry);
    const std::string_view entry = entry_text;
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) return false;
    const std::string_view path = entry.substr(tab + 1);
    if (may_be_altered(path) || ++submodules > kMaxSubmodules) return false;
    const fs::path submodule = dir / std::string(path);
    // git status looks into a submodule only when it is checked out.
    if (!path_exists(submodule / ".git")) continue;
    if (!collect_filter_drivers(run, submodule, names, submodules)) return false;
  }
  return true;
}

// The configuration entries that empty every filter driver the project and
// its submodules configure: clean, smudge and process set to nothing (git
// then runs no filter) and required off (so the file is compared as it is
// instead of failing the query). Nothing when the drivers cannot be known.
std::optional<ConfigEntries> neutralised_filters(const Run& run, const fs::path& source_root) {
  std::set<std::string> names;
  std::size_t submodules = 0;
  if (!collect_filter_drivers(run, source_root, names, submodules)) return std::nullopt;
  ConfigEntries entries;
  for (const std::string& name : names) {
    for (const char* variable : {"clean", "smudge", "process"}) entries.emplace_back("filter." + name + "." + variable, "");
    entries.emplace_back("filter." + name + ".required", "false");
  }
  return entries;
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

  const auto base_env = read_only_environment(source_root);
  const Run run = [&](const fs::path& dir, std::vector<std::string> args, bool raw) {
    return git_runner->run(dir, args, {.check = false, .env_overrides = base_env, .raw_stdout = raw});
  };
  try {
    const auto top = run(source_root, {"rev-parse", "--show-toplevel"}, false);
    if (top.returncode != 0) return not_detected();
    const auto branch = run(source_root, {"rev-parse", "--abbrev-ref", "HEAD"}, false);
    const auto commit = run(source_root, {"rev-parse", "HEAD"}, false);
    const std::optional<ConfigEntries> filters = neutralised_filters(run, source_root);
    if (!filters) {
      // A filter git would start that cannot be named back to git: the
      // audit asks no question that could run it.
      Json record = not_detected();
      record["error"] = "GIT-UNSAFE-CONFIG";
      return record;
    }
    const auto status = git_runner->run(
        source_root, {"status", "--short"},
        {.check = false, .env_overrides = read_only_environment(source_root, *filters)});

    Json record = Json::object();
    record["detected"] = true;
    record["root"] = top.stdout;
    // In a repository without commits both queries fail and echo "HEAD";
    // that is neither a branch nor a commit.
    record["branch"] = branch.returncode == 0 ? text_or_null(branch.stdout) : Json(nullptr);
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
