// Resolving paths named in documents and deciding whether they stay inside a
// directory, without trusting the path and without ever failing by
// exception: every examination that the file system refuses comes back as an
// error code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace corvix::support {

// A leading "~" or "~/..." becomes the user's home directory ($HOME, else the
// password database); "~name/..." becomes that user's home. Anything else,
// or an unknown user, comes back unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// The canonical absolute form of `path`, which need not exist:
//  1. made absolute against the current working directory (an empty path
//     names that directory);
//  2. cleaned lexically ("." and ".." applied, repeated separators removed),
//     so that ".." in what was written never walks through a symbolic link;
//  3. walked component by component from "/", following every symbolic link
//     (links in link targets included, ".." in a target applied to the
//     resolved directory) for as long as the components exist; from the
//     first missing component on, the rest is appended as written.
// Returns nothing and sets `error` when the path holds a NUL character
// (EINVAL, checked before any system call), the walk meets more than 40
// links (ELOOP), a name or the whole path is too long (ENAMETOOLONG), or an
// examination fails otherwise (EACCES, EIO, ...). A missing component is
// not an error.
std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& path, std::error_code& error);

// True when `path` is `root` or lies below it, compared component by
// component: "/srv/app-old" is not inside "/srv/app". REQUIRES: both are
// results of resolve_path().
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// True when the path holds a NUL character, which every system call would
// silently cut the path at.
bool path_has_nul(const std::filesystem::path& path);

}  // namespace corvix::support
