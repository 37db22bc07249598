/*
 * Checks find_executable, which walks a search-path string and returns the full path of the first
 * match. It also checks search_path_dirs, which splits such a string into the entries it would
 * search. LookupRules switch between POSIX rules (colon separator, execute bit needed) and Windows
 * rules (semicolons, PATHEXT suffixes, no execute bit). They can also name a directory against
 * which relative entries are resolved; without one, empty, dot and relative entries find nothing.
 */
#include "corvix/support/executable_lookup.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace corvix::support {
namespace {

using corvix::testing::TempDir;
using corvix::testing::write_file;
using corvix::testing::write_script;

TEST(FindExecutable, TakesTheFirstExecutableFileOnThePath) {
  TempDir dir;
  // Under POSIX rules a non-executable file and a directory of the same name are passed over, so c
  // wins even though d also matches.
  write_file(dir / "a" / "tool", "not executable");
  std::filesystem::create_directories(dir / "b" / "tool");  // a directory
  write_script(dir / "c" / "tool", "true");
  write_script(dir / "d" / "tool", "true");
  const std::string path = (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string() + ":" +
                           (dir / "d").string();
  EXPECT_EQ(find_executable("tool", path), (dir / "c" / "tool").string());
  EXPECT_EQ(find_executable("absent", path), std::nullopt);
  // A path given as the name is found even with an empty search path.
  EXPECT_EQ(find_executable((dir / "d" / "tool").string(), ""), (dir / "d" / "tool").string());
}

TEST(FindExecutable, NeverSearchesTheCurrentDirectory) {
  TempDir dir;
  write_script(dir / "tool", "true");
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Empty entries, dot entries and a relative entry would all resolve against the current
  // directory, which now holds the tool; none of them may find it under either rule set.
  for (const std::string path : {"", ":", ".", "./", "sub", "::"}) {
    EXPECT_EQ(find_executable("tool", path), std::nullopt) << path;
    EXPECT_EQ(find_executable("tool", path, {.windows = true}), std::nullopt) << path;
  }
  // The working directory is process-wide, so it is restored for the tests that follow.
  std::filesystem::current_path(old);
}

TEST(FindExecutable, RelativeEntriesAreSearchedOnlyAgainstANamedDirectoryAndComeBackAbsolute) {
  TempDir dir;
  write_script(dir / "tools" / "node", "true");
  write_script(dir / "here", "true");
  const LookupRules rules{.relative_to = dir.path().string()};
  EXPECT_EQ(find_executable("node", "tools", rules), (dir / "tools" / "node").string());
  // The returned path keeps the entry as written, "./tools" included, joined to the named
  // directory.
  EXPECT_EQ(find_executable("node", "./tools:/nowhere", rules), (dir / "./tools" / "node").string());
  // An empty entry stands for the named directory itself.
  EXPECT_EQ(find_executable("here", ":/nowhere", rules), (dir / "here").string());
  // Without relative_to, the same relative entry finds nothing.
  EXPECT_EQ(find_executable("node", "tools"), std::nullopt);
  const LookupRules windows{.windows = true, .relative_to = dir.path().string()};
  write_script(dir / "tools" / "uv.exe", "true");
  // No pathext is given here, yet uv still resolves to uv.exe under the relative entry.
  EXPECT_EQ(find_executable("uv", "tools;C:\\nowhere", windows), (dir / "tools" / "uv.exe").string());
}

TEST(FindExecutable, WindowsRulesTryPathextAndSemicolons) {
  TempDir dir;
  write_file(dir / "x" / "git.exe", "");  // no execute bit needed on Windows
  write_file(dir / "y" / "git.cmd", "");
  const std::string path = (dir / "x").string() + ";" + (dir / "y").string();
  const LookupRules rules{.windows = true, .pathext = ".COM;.EXE;.BAT;.CMD"};
  // x comes first on the path and holds git.exe.
  EXPECT_EQ(find_executable("git", path, rules), (dir / "x" / "git.exe").string());
  // A name that already carries an allowed extension is looked up as given.
  EXPECT_EQ(find_executable("git.cmd", path, rules), (dir / "y" / "git.cmd").string());
  // With only .EXE allowed, y's git.cmd does not count.
  EXPECT_EQ(find_executable("git", (dir / "y").string(), {.windows = true, .pathext = ".EXE"}), std::nullopt);
  // Five entries yield only two directories to search; the relative and empty entries are among
  // those left out.
  EXPECT_EQ(search_path_dirs("C:\\Git\\cmd;c:\\git\\CMD;relative;;\\\\server\\share", rules).size(), 2u);
}

}  // namespace
}  // namespace corvix::support
