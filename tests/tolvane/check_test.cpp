/*
 * Tests the Git check of the tolvane service: parsing "git version" output, the JSON record
 * check() returns, and how candidate executables are found. The GitCheck fixture sets the process
 * PATH to a temporary bin and supplies Windows roots through the service environment, so fake git
 * scripts stand in for installs. A call log counts how many candidates were probed. The tests pin
 * the candidate order (search path first, then standard locations per platform and architecture),
 * de-duplication by resolved file, and the inclusive minimum of 2.30.0. They also check that the
 * version probe sees only the service's copied environment.
 */
#include <gtest/gtest.h>

#include "corvix/support/json_text.h"
#include "tolvane_fixture.h"

namespace corvix::app::services::tolvane {
namespace {

namespace fs = std::filesystem;
using corvix::testing::read_file;
using corvix::testing::ScopedEnv;
using corvix::testing::TempDir;
using testing::OpenTolvane;
using testing::write_fake_git;

// Used to count probes through the line count of the call log.
int count_lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(ParseGitVersion, Table) {
  // The version comes from a "git version" line in lower case, found on any line of the output. A
  // missing patch number becomes 0, so 2.30 gives 2.30.0, but a bare major version is rejected.
  // Anything after the third number, such as a vendor suffix, is dropped.
  const std::pair<std::string, std::optional<Version>> cases[] = {
      {"git version 2.39.3 (Apple Git-146)", Version{2, 39, 3}},
      {"git version 2.45.1.windows.1", Version{2, 45, 1}},
      {"git version 2.30", Version{2, 30, 0}},
      {"warning: something\ngit version 2.40.0", Version{2, 40, 0}},
      {"Git version 2.40.0", std::nullopt},
      {"git version 2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(_parse_git_version(text), expected) << text;
  EXPECT_EQ(_version_text({2, 30, 0}), "2.30.0");
  EXPECT_EQ(_version_text({10, 2, 0}), "10.2.0");
}

// A machine of our own making: a search path and standard-location roots
// under one temporary directory.
class GitCheck : public ::testing::Test {
 protected:
  fs::path bin() const { return dir_ / "bin"; }
  fs::path log() const { return dir_ / "calls.log"; }
  Environment windows_env() const {
    return {{"LOCALAPPDATA", (dir_ / "local").string()},
            {"ProgramFiles", (dir_ / "pf").string()},
            {"ProgramFiles(x86)", (dir_ / "pf86").string()}};
  }
  TempDir dir_;
  // The process PATH holds only the fixture's bin, so no git outside the temporary directory can
  // be found through it.
  ScopedEnv path_{"PATH", (dir_ / "bin").string()};
};

TEST_F(GitCheck, LinuxRecordWithGitOnThePath) {
  write_fake_git(bin() / "git", "git version 2.43.0", log());
  // The compact dump pins the key order as well as the values. "x86_64" is reported as "x64", and
  // a git found on PATH gives detected_via "path".
  auto record = OpenTolvane({.environ = Environment{}, .system = "Linux", .machine = "x86_64"}).check();
  const std::string expected = R"({"ready": true, "status": "ready", "platform": "linux", "architecture": "x64", )"
                               R"("translated": false, "git_path": ")" + (bin() / "git").string() +
                               R"(", "detected_via": "path", "git_version": "2.43.0", "minimum_version": "2.30.0", )"
                               R"("install_method": null, "message": "Git 环境已就绪。"})";
  EXPECT_EQ(support::dump_compact(record), expected);
}

TEST_F(GitCheck, MissingRecord) {
  auto record = OpenTolvane({.environ = Environment{}, .system = "Linux", .machine = "x86_64"}).check();
  EXPECT_EQ(support::dump_compact(record),
            R"({"ready": false, "status": "missing", "platform": "linux", "architecture": "x64", )"
            R"("translated": false, "git_path": null, "detected_via": null, "git_version": null, )"
            R"("minimum_version": "2.30.0", "install_method": null, "message": "未检测到可用 Git。"})");
  // A git that answers with no version, or fails, counts as none.
  corvix::testing::write_script(bin() / "git", "echo 'not git'");
  EXPECT_EQ(OpenTolvane({.system = "Linux"}).check()["status"], "missing");
  corvix::testing::write_script(bin() / "git", "echo 'git version 2.40.0'; exit 1");
  EXPECT_EQ(OpenTolvane({.system = "Linux"}).check()["status"], "missing");
}

TEST_F(GitCheck, VersionBoundaries) {
  // The minimum is inclusive: 2.30.0 and the two-number 2.30 pass, 2.29.9 fails, and a higher
  // major version passes.
  const std::pair<std::string, bool> cases[] = {
      {"git version 2.30.0", true}, {"git version 2.29.9", false}, {"git version 2.30", true}, {"git version 3.0.0", true}};
  for (const auto& [line, ready] : cases) {
    write_fake_git(bin() / "git", line, log());
    auto record = OpenTolvane({.system = "Linux"}).check();
    EXPECT_EQ(record["ready"], ready) << line;
    EXPECT_EQ(record["status"], ready ? "ready" : "version_unsupported");
    if (!ready) {
      EXPECT_EQ(record["message"], "Git 版本过低，最低要求 2.30.0。");
    }
  }
}

// All four candidates are probed. The highest version, 2.45.1 under ProgramFiles, wins, and the
// 2.20.0 one is too old. Once it is removed, the two 2.40.0 candidates tie, and the search-path
// one wins because it comes first.
TEST_F(GitCheck, WindowsHighestVersionWinsAndTiesGoToThePath) {
  write_fake_git(bin() / "git.exe", "git version 2.40.0", log());
  write_fake_git(dir_ / "local/Programs/Git/cmd/git.exe", "git version 2.40.0", log());
  write_fake_git(dir_ / "pf/Git/bin/git.exe", "git version 2.45.1.windows.1", log());
  write_fake_git(dir_ / "pf86/Git/cmd/git.exe", "git version 2.20.0", log());
  OpenTolvane service({.environ = windows_env(), .system = "Windows", .machine = "AMD64"});
  auto record = service.check();
  EXPECT_EQ(record["git_path"], (dir_ / "pf/Git/bin/git.exe").string());
  EXPECT_EQ(record["detected_via"], "standard_location");
  EXPECT_EQ(record["git_version"], "2.45.1");
  EXPECT_EQ(count_lines(read_file(log())), 4);  // every candidate probed

  fs::remove(dir_ / "pf/Git/bin/git.exe");
  record = service.check();
  EXPECT_EQ(record["git_path"], (bin() / "git.exe").string());
  EXPECT_EQ(record["detected_via"], "path");
}

TEST_F(GitCheck, WindowsCandidatesAreOrderedDeduplicatedAndFilesOnly) {
  // A directory named git.exe is not a candidate. The (x86) root reaches the same files through a
  // link, and the PATH entry links to a standard-location file; each file is listed once, under
  // the first way it was found.
  fs::create_directories(dir_ / "local/Programs/Git/cmd/git.exe");  // a directory
  write_fake_git(dir_ / "local/Programs/Git/bin/git.exe", "git version 2.40.0", log());
  write_fake_git(dir_ / "pf/Git/cmd/git.exe", "git version 2.40.0", log());
  write_fake_git(dir_ / "pf/Git/bin/git.exe", "git version 2.40.0", log());
  // ProgramFiles(x86) names the same directory as ProgramFiles, in other case.
  Environment env = windows_env();
  env["ProgramFiles(x86)"] = (dir_ / "PF").string();
  fs::create_symlink(dir_ / "pf", dir_ / "PF");
  // The search-path hit is the same file as a standard location.
  fs::create_directories(bin());
  fs::create_symlink(dir_ / "pf/Git/cmd/git.exe", bin() / "git.exe");

  OpenTolvane service({.environ = env, .system = "Windows"});
  const std::vector<Candidate> expected = {
      {dir_ / "pf/Git/cmd/git.exe", "path"},
      {dir_ / "local/Programs/Git/bin/git.exe", "standard_location"},
      {dir_ / "pf/Git/bin/git.exe", "standard_location"},
  };
  // The PATH hit is listed at its resolved target with source "path", ahead of the standard
  // locations.
  EXPECT_EQ(service._git_candidates("windows", "x64"), expected);

  service.check();
  // Three distinct files give three probes.
  EXPECT_EQ(count_lines(read_file(log())), 3);  // each file probed once
}

TEST_F(GitCheck, WindowsRootsSkipEmptyVariablesAndProgramsFollowsLocalAppData) {
  write_fake_git(dir_ / "pf/Programs/Git/cmd/git.exe", "git version 2.40.0", log());
  write_fake_git(dir_ / "pf/Git/cmd/git.exe", "git version 2.40.0", log());
  // An empty LOCALAPPDATA contributes no root, leaving only the ProgramFiles location.
  Environment env{{"LOCALAPPDATA", ""}, {"ProgramFiles", (dir_ / "pf").string()}};
  EXPECT_EQ(OpenTolvane({.environ = env, .system = "Windows"})._git_candidates("windows", "x64"),
            (std::vector<Candidate>{{dir_ / "pf/Git/cmd/git.exe", "standard_location"}}));
  // A root with the same text as LOCALAPPDATA gets "Programs" inserted too,
  // so ProgramFiles then adds nothing new.
  env["LOCALAPPDATA"] = (dir_ / "pf").string();
  EXPECT_EQ(OpenTolvane({.environ = env, .system = "Windows"})._git_candidates("windows", "x64"),
            (std::vector<Candidate>{{dir_ / "pf/Programs/Git/cmd/git.exe", "standard_location"}}));
}

TEST_F(GitCheck, MacLocationsFollowTheArchitectureAndAreUnderTheFixedRoot) {
  const fs::path root = dir_ / "root";
  // arm64 lists all four locations with the /opt/homebrew one first; x64 lists three, starting
  // with /usr/local. Every path lies under fixed_root.
  for (const char* p : {"opt/homebrew/bin/git", "usr/local/bin/git", "opt/local/bin/git", "usr/bin/git"})
    write_fake_git(root / p, "git version 2.40.0", log());
  OpenTolvane service({.system = "Darwin", .fixed_root = root});
  auto arm = service._git_candidates("macos", "arm64");
  ASSERT_EQ(arm.size(), 4u);
  EXPECT_EQ(arm[0].path, root / "opt/homebrew/bin/git");
  auto intel = service._git_candidates("macos", "x64");
  ASSERT_EQ(intel.size(), 3u);
  EXPECT_EQ(intel[0].path, root / "usr/local/bin/git");
  // A search-path link to a standard location lists the file once, as "path".
  fs::create_directories(bin());
  fs::create_symlink(root / "usr/local/bin/git", bin() / "git");
  intel = service._git_candidates("macos", "x64");
  ASSERT_EQ(intel.size(), 3u);
  EXPECT_EQ(intel[0], (Candidate{root / "usr/local/bin/git", "path"}));
  // Linux has no standard locations.
  EXPECT_EQ(service._git_candidates("linux", "x64").size(), 1u);
}

TEST_F(GitCheck, CandidateWhoseCanonicalFormFailsIsSkipped) {
  // A symlink loop makes resolving the LOCALAPPDATA candidate fail. That candidate is skipped
  // instead of aborting the check, so the ProgramFiles git is still found.
  fs::create_directories(dir_ / "local/Programs/Git");
  fs::create_symlink(dir_ / "local/Programs/Git/cmd", dir_ / "local/Programs/Git/cmd2");
  fs::create_symlink(dir_ / "local/Programs/Git/cmd2", dir_ / "local/Programs/Git/cmd");  // a loop
  write_fake_git(dir_ / "pf/Git/cmd/git.exe", "git version 2.40.0", log());
  OpenTolvane service({.environ = windows_env(), .system = "Windows"});
  auto record = service.check();
  EXPECT_EQ(record["git_path"], (dir_ / "pf/Git/cmd/git.exe").string());
}

TEST_F(GitCheck, VersionChildSeesExactlyTheServicesEnvironment) {
  // The fake git dumps its environment. Neither a variable set in the process after construction
  // nor the test's PATH may appear in it.
  corvix::testing::write_script(bin() / "git", "/usr/bin/env > '" + (dir_ / "env.txt").string() +
                                                   "'\necho 'git version 2.40.0'");
  ScopedEnv later("CORVIX_SET_LATER", "x");
  OpenTolvane service({.environ = Environment{{"ONLY", "this"}}, .system = "Linux"});
  EXPECT_EQ(service._git_version(bin() / "git"), (Version{2, 40, 0}));
  // The shell running the fake adds PWD of its own accord.
  std::string seen = read_file(dir_ / "env.txt");
  // Removes the PWD line, from "PWD=" through its newline, leaving only what the service passed.
  seen.erase(seen.find("PWD="), seen.find('\n', seen.find("PWD=")) + 1 - seen.find("PWD="));
  EXPECT_EQ(seen, "ONLY=this\n");
}

TEST_F(GitCheck, EnvironmentIsCopiedAtConstruction) {
  // Without an explicit environment the service snapshots the process one at construction. An
  // explicitly empty environment stays empty.
  OpenTolvane copied({.system = "Linux"});
  ScopedEnv later("CORVIX_SET_AFTER_CONSTRUCTION", "1");
  EXPECT_EQ(copied.environ.count("CORVIX_SET_AFTER_CONSTRUCTION"), 0u);
  EXPECT_TRUE(OpenTolvane({.environ = Environment{}}).environ.empty());
}

TEST_F(GitCheck, PathSetOnlyInTheServicesEnvironmentDoesNotSteerTheLookup) {
  // The lookup searches the process PATH, not the service's environ, so a git reachable only
  // through the service's PATH is not a candidate.
  write_fake_git(dir_ / "elsewhere/git", "git version 2.40.0", log());
  OpenTolvane service({.environ = Environment{{"PATH", (dir_ / "elsewhere").string()}}, .system = "Linux"});
  EXPECT_TRUE(service._git_candidates("linux", "x64").empty());
}

}  // namespace
}  // namespace corvix::app::services::tolvane
