/*
 * Finds the file a command name would run, under POSIX or emulated Windows rules. find_executable
 * builds the candidate file names and checks them in one of two ways. A name with a separator is
 * checked as it stands. Any other name is tried in each directory that search_path_dirs returns,
 * in order.
 */
#include "corvix/support/executable_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "corvix/support/text.h"

namespace corvix::support {
namespace {

// Keeps empty pieces: "/bin:" gives "/bin" and "", and an empty text gives one empty piece, which
// search_path_dirs treats as an empty entry.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Under Windows rules any regular file counts; otherwise access() must grant execute permission.
bool is_executable_file(const std::string& path, bool windows) {
  if (!is_regular_file(path)) return false;
  return windows || ::access(path.c_str(), X_OK) == 0;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_lower(text.substr(text.size() - suffix.size())) == ascii_lower(suffix);
}

// Adds a separator only when dir lacks one at its end: "/usr/bin" and "git" give "/usr/bin/git".
std::string join(const std::string& dir, std::string_view name, bool windows) {
  if (dir.empty()) return std::string(name);
  char last = dir.back();
  if (last == '/' || (windows && last == '\\')) return dir + std::string(name);
  // Windows takes either separator; keep the one the entry already uses.
  const bool backslash = windows && dir.find('\\') != std::string::npos;
  return dir + (backslash ? "\\" : "/") + std::string(name);
}

// On Windows a drive letter must be followed by a separator: "C:\x" counts as absolute, "C:x" does
// not.
bool is_absolute(std::string_view dir, bool windows) {
  if (!windows) return !dir.empty() && dir.front() == '/';
  // A root-relative or UNC path names no place under the current directory.
  if (!dir.empty() && (dir[0] == '\\' || dir[0] == '/')) return true;
  return dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
         (dir[2] == '\\' || dir[2] == '/');
}

}  // namespace

std::vector<std::string> search_path_dirs(std::string_view search_path, const LookupRules& rules) {
  std::vector<std::string> dirs;
  std::vector<std::string> keys;
  for (auto dir : split(search_path, rules.windows ? ';' : ':')) {
    if (!is_absolute(dir, rules.windows)) {
      // With relative_to "/w", an empty entry becomes "/w" and "bin" becomes "/w/bin".
      if (!rules.relative_to) continue;
      dir = dir.empty() ? *rules.relative_to : join(*rules.relative_to, dir, rules.windows);
    }
    // Windows entries compare without letter case, so "C:\Bin" after "c:\bin" is dropped and the
    // first spelling kept.
    std::string key = rules.windows ? ascii_lower(dir) : dir;
    bool dup = false;
    for (auto& k : keys) dup = dup || k == key;
    if (dup) continue;
    keys.push_back(key);
    dirs.push_back(dir);
  }
  return dirs;
}

std::optional<std::string> find_executable(std::string_view name, std::string_view search_path,
                                           const LookupRules& rules) {
  if (name.empty()) return std::nullopt;
  std::vector<std::string> files;
  if (rules.windows) {
    std::vector<std::string> exts;
    for (auto& e : split(rules.pathext, ';'))
      if (!e.empty()) exts.push_back(e);
    bool has_ext = false;
    for (auto& e : exts) has_ext = has_ext || ends_with_ci(name, e);
    // A name already ending in an extension, such as "tool.EXE", is tried as written first; "git"
    // gives only git.com, git.exe, git.bat, git.cmd.
    if (has_ext) files.emplace_back(name);
    // Windows file names ignore letter case; the lower-case form is the one
    // that also matches on case-sensitive file systems.
    for (auto& e : exts) files.push_back(std::string(name) + ascii_lower(e));
  } else {
    files.emplace_back(name);
  }

  const bool has_dir = name.find('/') != std::string_view::npos ||
                       (rules.windows && name.find('\\') != std::string_view::npos);
  // Such a name bypasses the search path, so "./x" is checked against the current directory.
  if (has_dir) {
    for (auto& f : files)
      if (is_executable_file(f, rules.windows)) return f;
    return std::nullopt;
  }

  // Directory order wins over extension order: git.cmd in an earlier directory beats git.exe in a
  // later one.
  for (auto& dir : search_path_dirs(search_path, rules)) {
    for (auto& f : files) {
      std::string candidate = join(dir, f, rules.windows);
      if (is_executable_file(candidate, rules.windows)) return candidate;
    }
  }
  return std::nullopt;
}

std::string process_search_path() {
  const char* path = std::getenv("PATH");
  // Only an unset PATH gets the default; an empty PATH yields no directories unless relative_to is
  // set.
  return path ? std::string(path) : std::string("/bin:/usr/bin");
}

}  // namespace corvix::support
