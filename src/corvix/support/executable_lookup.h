// Search-path lookup of an executable, with the rules of POSIX systems or, for
// tests of Windows behaviour on this machine, of Windows.
//
// Neither rule set searches the current directory unasked: empty and
// relative PATH entries are skipped unless the caller names the directory
// they are relative to, and the Windows habit of trying "." first is not
// followed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvix::support {

struct LookupRules {
  // Windows rules: ";" separates PATH entries, a name without one of the
  // PATHEXT extensions is tried with each of them, a regular file counts as
  // executable, and extensions compare without regard to letter case.
  bool windows = false;
  // The PATHEXT value used with the Windows rules.
  std::string pathext = ".COM;.EXE;.BAT;.CMD";
  // When set, empty and relative entries are searched too, as a shell
  // would, taken against this absolute directory (an empty entry names it);
  // a program found there comes back as an absolute path, so it can be run
  // from any other directory.
  std::optional<std::string> relative_to;
};

// The directories of `search_path` that a lookup searches, in order: empty
// and relative entries (which would name the current directory or a place
// under it) are left out, or made absolute with `relative_to`; repeated
// entries are left out.
std::vector<std::string> search_path_dirs(std::string_view search_path, const LookupRules& rules = {});

// Returns the first match for `name` on `search_path`, as "<dir>/<file>", or
// nothing. A name holding a directory separator is checked as it stands.
std::optional<std::string> find_executable(std::string_view name,
                                           std::string_view search_path,
                                           const LookupRules& rules = {});

// The PATH of the running process, or the system default when it is unset.
std::string process_search_path();

}  // namespace corvix::support
