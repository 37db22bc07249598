/*
 * Resolves paths to canonical absolute form one component at a time, without throwing. resolve and
 * resolve_below put the components into a deque, and PathWalk::run consumes it, asking examine
 * about each candidate. examine caches one lstat result per distinct path text, and the walk adds
 * a link's target to the same entry once it is read, so later walks and kind_of reuse both. Link
 * targets go to the front of the deque, so they are walked before the rest of the original path.
 */
#include "corvix/support/path_resolution.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

namespace corvix::support {
namespace {

namespace fs = std::filesystem;

// Matches the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// Uses the current uid when name is empty, else the named user, with a fixed 16384-byte buffer. A
// nonzero return or no entry gives nullopt.
std::optional<std::string> home_of_user(const std::string& name) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc = name.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                        : ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

// The components of `path` after its root, "." and empty ones dropped; ".."
// stays for the walk to apply.
void push_components(std::deque<std::string>& out, const fs::path& path, bool front) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const std::string& text = part.native();
    if (!text.empty() && text != ".") parts.push_back(text);
  }
  if (front) out.insert(out.begin(), parts.begin(), parts.end());
  else out.insert(out.end(), parts.begin(), parts.end());
}

// readlink neither terminates nor reports truncation, so a result that fills the buffer may be
// cut. The buffer doubles (256, 512, ...) until the count comes back smaller than the buffer.
bool read_link(const std::string& path, std::string& target, int& err) {
  target.assign(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      err = errno;
      return false;
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return true;
    }
    target.resize(target.size() * 2);
  }
}

// Puts exactly one slash between the parts, so "/" and "a" give "/a". dir must be non-empty, since
// back() is read.
std::string join(const std::string& dir, const std::string& name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

bool path_has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

fs::path expand_user(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text[0] != '~') return path;
  const std::size_t slash = text.find('/');
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home;
  if (user.empty()) {
    if (const char* env = std::getenv("HOME"); env != nullptr) home = std::string(env);
    else home = home_of_user("");
  } else {
    home = home_of_user(user);
  }
  if (!home) return path;
  std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
  std::string out = *home;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return fs::path(out + rest);
}

// The walk of resolve_path() from `current` (a resolved directory) over the
// components in `pending`.
struct PathWalk {
  static std::optional<fs::path> run(PathResolver& resolver, std::string current, std::deque<std::string> pending,
                                     std::error_code& error) {
    int links = 0;
    while (!pending.empty()) {
      std::string part = std::move(pending.front());
      pending.pop_front();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        const std::size_t slash = current.rfind('/');
        // current starts with '/', so "/usr/lib" becomes "/usr", "/usr" becomes "/" (slash at 0),
        // and "/" stays "/".
        current.resize(slash == 0 ? 1 : slash);
        continue;
      }
      std::string candidate = join(current, part);
      PathResolver::Entry& entry = resolver.examine(candidate);
      if (entry.error != 0) {
        // A missing component is taken as written; so is everything after
        // it, since nothing exists below it (only ".." can lead back).
        if (entry.error == ENOENT || entry.error == ENOTDIR) {
          current = std::move(candidate);
          continue;
        }
        // Any other failure, such as EACCES or ENAMETOOLONG, ends the walk. It is cached in the
        // entry, so a later walk through the same path fails alike without another lstat.
        error.assign(entry.error, std::generic_category());
        return std::nullopt;
      }
      if (!S_ISLNK(entry.mode)) {
        current = std::move(candidate);
        continue;
      }
      // Counts across the whole walk, links inside targets included, so a link to itself fails on
      // its 41st follow instead of looping.
      if (++links > kMaxLinks) {
        error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return std::nullopt;
      }
      if (!entry.target_read) {
        int err = 0;
        if (!read_link(candidate, entry.target, err)) {
          error.assign(err, std::generic_category());
          return std::nullopt;
        }
        entry.target_read = true;
      }
      const fs::path target(entry.target);
      // A relative target continues from current, the directory holding the link, because the
      // link's own name was never appended.
      if (target.is_absolute()) current.assign(1, '/');
      // Goes to the front so the target is walked first: for "a/b" with a -> "x/y", pending
      // becomes "x", "y", "b".
      push_components(pending, target, true);
    }
    return fs::path(current);
  }
};

PathResolver::Entry& PathResolver::examine(const std::string& path) {
  // lstat runs and examinations_ grows only for text not seen before. The returned reference
  // survives later insertions, because unordered_map does not move its elements.
  auto [it, inserted] = entries_.try_emplace(path);
  if (inserted) {
    ++examinations_;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) it->second.error = errno;
    else it->second.mode = st.st_mode;
  }
  return it->second;
}

std::optional<fs::path> PathResolver::resolve(const fs::path& path, std::error_code& error) {
  error.clear();
  if (path_has_nul(path)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    fs::path cwd = fs::current_path(error);
    if (error) return std::nullopt;
    absolute = path.empty() ? cwd : cwd / path;
  }
  std::deque<std::string> pending;
  push_components(pending, absolute, false);
  return PathWalk::run(*this, "/", std::move(pending), error);
}

std::optional<fs::path> PathResolver::resolve_below(const fs::path& base, const fs::path& relative,
                                                    std::error_code& error) {
  error.clear();
  if (path_has_nul(base) || path_has_nul(relative)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  std::deque<std::string> pending;
  push_components(pending, relative, false);
  // base is neither examined nor checked. An absolute relative, or an empty base, starts at "/",
  // so ("/srv", "/etc") walks "/etc".
  return PathWalk::run(*this, relative.is_absolute() || base.empty() ? "/" : base.native(), std::move(pending), error);
}

// Any lstat error counts as kMissing, not only ENOENT. A symbolic link falls to kOther, since
// lstat does not follow it.
PathResolver::Kind PathResolver::kind_of(const fs::path& path) {
  const Entry& entry = examine(path.native());
  if (entry.error != 0) return Kind::kMissing;
  if (S_ISDIR(entry.mode)) return Kind::kDirectory;
  if (S_ISREG(entry.mode)) return Kind::kRegular;
  return Kind::kOther;
}

std::optional<fs::path> resolve_path(const fs::path& path, std::error_code& error) {
  PathResolver resolver;
  return resolver.resolve(path, error);
}

bool path_is_within(const fs::path& path, const fs::path& root) {
  // Component by component on the text itself: this runs once per artifact
  // of a validation, so no component list is built.
  const std::string_view inner = path.native();
  const std::string_view outer = root.native();
  if (inner.starts_with('/') != outer.starts_with('/')) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    while (i < inner.size() && inner[i] == '/') ++i;
    while (j < outer.size() && outer[j] == '/') ++j;
    // Once root's components are used up, path matches: "/srv/app/x" and "/srv/app" are both
    // within "/srv/app". A root of "/" holds every absolute path, and runs of slashes are skipped
    // on both sides.
    if (j == outer.size()) return true;
    if (i == inner.size()) return false;
    const std::size_t inner_end = std::min(inner.find('/', i), inner.size());
    const std::size_t outer_end = std::min(outer.find('/', j), outer.size());
    if (inner.substr(i, inner_end - i) != outer.substr(j, outer_end - j)) return false;
    i = inner_end;
    j = outer_end;
  }
}

}  // namespace corvix::support
