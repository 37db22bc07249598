#include "corvix/support/path_resolution.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <vector>

namespace corvix::support {
namespace {

namespace fs = std::filesystem;

// Matches the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

std::optional<std::string> home_of_user(const std::string& name) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc = name.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                        : ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

// The components of an absolute, lexically clean path, without the root.
void push_components(std::deque<std::string>& out, const fs::path& path, bool front) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const std::string& text = part.native();
    if (!text.empty()) parts.push_back(text);
  }
  if (front) out.insert(out.begin(), parts.begin(), parts.end());
  else out.insert(out.end(), parts.begin(), parts.end());
}

std::optional<fs::path> read_link(const std::string& path, std::error_code& error) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      error.assign(errno, std::generic_category());
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return fs::path(target);
    }
    target.resize(target.size() * 2);
  }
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

std::optional<fs::path> resolve_path(const fs::path& path, std::error_code& error) {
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
  push_components(pending, absolute.lexically_normal(), false);

  std::string current = "/";
  int links = 0;
  auto join = [](const std::string& dir, const std::string& name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out.append(dir);
    if (out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
  };
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      const std::size_t slash = current.rfind('/');
      current.resize(slash == 0 ? 1 : slash);
      continue;
    }
    std::string candidate = join(current, part);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      // A missing component is taken as written; so is everything after it,
      // since lstat keeps failing below it (only ".." can lead back).
      if (errno == ENOENT || errno == ENOTDIR) {
        current = std::move(candidate);
        continue;
      }
      error.assign(errno, std::generic_category());
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) {
      current = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) {
      error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return std::nullopt;
    }
    std::optional<fs::path> target = read_link(candidate, error);
    if (!target) return std::nullopt;
    if (target->is_absolute()) current.assign(1, '/');
    push_components(pending, *target, true);
  }
  return fs::path(current);
}

bool path_is_within(const fs::path& path, const fs::path& root) {
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part.native());
    return out;
  };
  const std::vector<std::string> inner = components(path);
  const std::vector<std::string> outer = components(root);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

}  // namespace corvix::support
