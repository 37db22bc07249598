// Resolving paths named in documents and deciding whether they stay inside a
// directory, without trusting the path and without ever failing by
// exception: every examination that the file system refuses comes back as an
// error code.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

namespace corvix::support {

// A leading "~" or "~/..." becomes the user's home directory ($HOME, else the
// password database); "~name/..." becomes that user's home. Anything else,
// or an unknown user, comes back unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// The canonical absolute form of `path`, which need not exist:
//  1. made absolute against the current working directory (an empty path
//     names that directory);
//  2. walked component by component from "/": "." and empty components are
//     dropped, every symbolic link is followed (links in link targets
//     included), and ".." goes to the parent of the directory reached so
//     far, so "link/.." is the parent of the link's target, as the kernel
//     opens it, never the directory holding the link; from the first missing
//     component on, the rest is taken as written (".." there removes the
//     missing component again).
// Returns nothing and sets `error` when the path holds a NUL character
// (EINVAL, checked before any system call), the walk meets more than 40
// links (ELOOP), a name or the whole path is too long (ENAMETOOLONG), or an
// examination fails otherwise (EACCES, EIO, ...). A missing component is
// not an error.
std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& path, std::error_code& error);

// Resolves many paths the way resolve_path() does, remembering what each
// examination of the file system said, so that paths sharing directories
// (artifacts of one project) cost one examination per distinct entry rather
// than one per component of every path. The answers hold for a tree that
// does not change while the resolver is in use: make one per batch of
// look-ups (one validation), not one per process. Not thread-safe.
class PathResolver {
 public:
  enum class Kind {
    kMissing,    // no such entry (or a path the system says names none)
    kDirectory,
    kRegular,
    kOther,      // a FIFO, a socket, a device, a symbolic link
  };

  // resolve_path(path), through the cache.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path, std::error_code& error);

  // resolve_path(base / relative) without examining `base` again: the walk
  // starts at `base` (or at "/" when `relative` is absolute).
  // REQUIRES: `base` is a result of resolve_path() or resolve().
  std::optional<std::filesystem::path> resolve_below(const std::filesystem::path& base,
                                                     const std::filesystem::path& relative, std::error_code& error);

  // What `path` names, final link not followed; answered from the walk that
  // resolved it when there was one. REQUIRES: `path` has no NUL character.
  Kind kind_of(const std::filesystem::path& path);

  // How many entries were examined (lstat) so far: for benchmarks and tests.
  std::size_t examinations() const { return examinations_; }

 private:
  friend struct PathWalk;
  struct Entry {
    int error = 0;  // errno of lstat, 0 when it succeeded
    mode_t mode = 0;
    std::string target;  // where a symbolic link points, once read
    bool target_read = false;
  };
  Entry& examine(const std::string& path);

  std::unordered_map<std::string, Entry> entries_;
  std::size_t examinations_ = 0;
};

// True when `path` is `root` or lies below it, compared component by
// component: "/srv/app-old" is not inside "/srv/app". REQUIRES: both are
// results of resolve_path().
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// True when the path holds a NUL character, which every system call would
// silently cut the path at.
bool path_has_nul(const std::filesystem::path& path);

}  // namespace corvix::support
