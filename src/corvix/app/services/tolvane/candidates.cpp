// The git executables worth probing, and their versions.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "corvix/app/services/tolvane.h"
#include "corvix/support/executable_lookup.h"
#include "corvix/support/git_version_text.h"
#include "corvix/support/process.h"
#include "corvix/support/text.h"

namespace corvix::app::services::tolvane {
namespace {

namespace fs = std::filesystem;

// Each `git --version` probe gets at most this long; a probe that runs over counts as no version,
// not as an error.
constexpr std::chrono::seconds kVersionTimeout{15};

// A variable that is missing and one set to an empty string both come back as "", so callers
// cannot tell them apart.
std::string env_value(const Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Lists two paths per set root, cmd before bin, in the order LOCALAPPDATA, ProgramFiles,
// ProgramFiles(x86); an unset or empty variable adds nothing.
std::vector<fs::path> windows_locations(const Environment& env) {
  const std::string local = env_value(env, "LOCALAPPDATA");
  std::vector<fs::path> out;
  for (const char* var : {"LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
    const std::string root = env_value(env, var);
    if (root.empty()) continue;
    fs::path base = fs::path(root);
    if (root == local) base /= "Programs";
    out.push_back(base / "Git" / "cmd" / "git.exe");
    out.push_back(base / "Git" / "bin" / "git.exe");
  }
  return out;
}

// "~" expanded, made absolute, links followed as far as the path exists.
// Nothing when the file system refuses (a link loop, a directory that may not
// be searched): such a candidate cannot be probed anyway.
std::optional<fs::path> canonical_candidate(const fs::path& raw) {
  fs::path path = raw;
  const std::string text = raw.string();
  // Only a bare "~" or a "~/" prefix is expanded, from HOME; "~other" and an unset HOME leave the
  // path as written, so it is then taken relative to the working directory. Example: "~/bin/git"
  // with HOME=/home/u becomes /home/u/bin/git.
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
    if (const char* home = std::getenv("HOME")) path = fs::path(home) / text.substr(text.size() > 1 ? 2 : 1);
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // weakly_canonical resolves links, "." and ".." for the part that exists and keeps the rest as
  // written, so a path to a file that is not there still gets a key.
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// On Windows the key is lower-cased with forward slashes turned into backslashes, so C:/Program
// Files/Git/cmd/git.exe and c:\program files\git\cmd\git.exe count as one candidate; elsewhere the
// path text is compared as is.
std::string candidate_key(const fs::path& path, bool windows) {
  std::string key = path.string();
  if (!windows) return key;
  key = support::unicode_lower(key);
  for (char& c : key)
    if (c == '/') c = '\\';
  return key;
}

// A directory, a missing path or a status error all give false; a link counts when it ends at a
// regular file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::vector<Candidate> TolvaneService::_git_candidates(const std::string& platform_name,
                                                       const std::string& architecture) {
  const bool windows = platform_name == "windows";
  // Pairs of path and how it was found, in probe order: the search-path hit first, then the
  // standard locations.
  std::vector<std::pair<std::optional<fs::path>, std::string>> raw;

  support::LookupRules rules{.windows = windows};
  if (windows) {
    if (const char* pathext = std::getenv("PATHEXT")) rules.pathext = pathext;
  }
  // A search-path miss is still recorded, as an empty entry that the loop below skips.
  if (auto hit = support::find_executable("git", support::process_search_path(), rules)) raw.emplace_back(*hit, "path");
  else raw.emplace_back(std::nullopt, "path");

  if (windows) {
    for (auto& p : windows_locations(environ)) raw.emplace_back(p, "standard_location");
  } else if (platform_name == "macos") {
    if (architecture == "arm64") raw.emplace_back(fixed_path("/opt/homebrew/bin/git"), "standard_location");
    for (const char* p : {"/usr/local/bin/git", "/opt/local/bin/git", "/usr/bin/git"})
      raw.emplace_back(fixed_path(p), "standard_location");
  }

  std::vector<Candidate> out;
  std::vector<std::string> seen;
  // The first entry for a key wins, so a standard location that is also the search-path hit is
  // reported once, as "path"; a key is marked seen only once its file is known to exist.
  for (auto& [path, via] : raw) {
    if (!path || path->empty()) continue;
    auto canonical = canonical_candidate(*path);
    if (!canonical) continue;
    const std::string key = candidate_key(*canonical, windows);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    if (!is_file(*canonical)) continue;
    seen.push_back(key);
    out.push_back({*canonical, via});
  }
  return out;
}

std::optional<Version> TolvaneService::_git_version(const fs::path& executable) {
  try {
    auto result = support::run_process({
        .argv = {executable.string(), "--version"},
        .env = environ,
        .timeout = kVersionTimeout,
    });
    // A failing exit, a program that cannot be started and a timeout all mean no usable version;
    // any other exception reaches the caller.
    if (result.exit_code != 0) return std::nullopt;
    return _parse_git_version(result.out);
  } catch (const support::SpawnError&) {
    return std::nullopt;
  } catch (const support::ProcessTimeout&) {
    return std::nullopt;
  }
}

std::optional<Version> _parse_git_version(std::string_view text) {
  const auto found = support::find_git_version(text);
  if (!found) return std::nullopt;
  // Parts the finder does not report stay 0: a major of 2 and a minor of 45 with no patch give {2,
  // 45, 0}.
  Version version{0, 0, 0};
  const std::optional<std::string_view> digits[] = {found->major, found->minor, found->patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!digits[i]) continue;
    // A part that does not start with a digit or does not fit the element type fails here and
    // makes the whole result nothing.
    auto [ptr, ec] = std::from_chars(digits[i]->data(), digits[i]->data() + digits[i]->size(), version[i]);
    if (ec != std::errc()) return std::nullopt;  // beyond any real version
  }
  return version;
}

// Always three parts, so {2, 45, 0} reads "2.45.0".
std::string _version_text(const Version& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
}

}  // namespace corvix::app::services::tolvane
