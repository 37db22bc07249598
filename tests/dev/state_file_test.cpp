/*
 * Tests for how the dev service writes and removes the project's dev state file. The StateFile
 * fixture fixes the fake system's pid at 917 and its wall clock at a moment with a 250 ms
 * fraction, then writes a record with pids 4001/4002 and ports 8035/5173 under a temporary project
 * root. The write tests check the exact JSON text, creation of .corvix, the umask-derived mode,
 * whole replacement, escaping, Windows line ends, error mapping, and that no temporary file is
 * left. The removal tests check that the file goes only when its supervisor_pid numerically
 * matches the given pid, and that unparseable files, directories and links are left in place.
 */
#include <unistd.h>

#include "dev_fixture.h"

namespace corvix::app::services::dev::testing {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

struct StateFile : ::testing::Test {
  ServiceWorld world;
  TempDir dir;
  // Tests may reassign root before calling write(); both write() and state() read it at call time,
  // so they follow the new root.
  fs::path root = dir.path();

  StateFile() {
    world.system->pid = 917;
    // The 250 ms part is what produces the six-digit ".250000" fraction in started_at.
    world.system->wall_clock = sys_days{year{2026} / 3 / 1} + 8h + 15min + 30s + 250ms;
  }
  fs::path state() const { return root / ".corvix" / "dev.json"; }
  // The pids stay fixed at 4001/4002; only the ports vary, so a second write with other ports can
  // show that the old content is gone.
  void write(long long backend_port = 8035, long long frontend_port = 5173) {
    world.service._write_state(
        root, {.backend_port = backend_port, .frontend_port = frontend_port, .backend_pid = 4001, .frontend_pid = 4002});
  }
};

TEST_F(StateFile, PathIsTheProjectJoinedWithCorvixDevJson) {
  EXPECT_EQ(world.service._state_path("/srv/app"), fs::path("/srv/app/.corvix/dev.json"));
  // Computing the path is pure: nothing is created on disk.
  EXPECT_FALSE(fs::exists(root / ".corvix"));
}

TEST_F(StateFile, WritesTheRecordByteForByteAndCreatesCorvix) {
  write();
  // Key order is fixed, the indent is two spaces and there is no final newline. supervisor_pid
  // comes from the fake system pid, and started_at comes from the fake clock with six fractional
  // digits and a +00:00 offset.
  EXPECT_EQ(read_file(state()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"project_root\": \"" + root.string() + "\",\n"
            "  \"supervisor_pid\": 917,\n"
            "  \"backend_pid\": 4001,\n"
            "  \"frontend_pid\": 4002,\n"
            "  \"backend_port\": 8035,\n"
            "  \"frontend_port\": 5173,\n"
            "  \"started_at\": \"2026-03-01T08:15:30.250000+00:00\"\n"
            "}");
  // Only dev.json is left in .corvix, so whatever the write used on the way is gone.
  EXPECT_EQ(corvix::testing::names_in(root / ".corvix"), std::vector<std::string>{"dev.json"});
}

// It holds no secret, and another user's dev-status on a shared project
// reads it: its mode is that of a plain write.
TEST_F(StateFile, TheFileHasTheModeOfAPlainWrite) {
  // With umask 022 the expected mode is 0644, and with 077 it is 0600, that is 0666 & ~mask.
  for (const unsigned mask : {022u, 077u}) {
    const corvix::testing::ScopedUmask umask(mask);
    write();
    EXPECT_EQ(corvix::testing::mode_of(state()), 0666u & ~mask) << mask;
  }
}

TEST_F(StateFile, WholeSecondsHaveNoFractionAndAWriteReplacesTheFileWhole) {
  write();
  // A clock with no sub-second part must print no fraction at all, not ".000000".
  world.system->wall_clock = sys_days{year{2026} / 3 / 1} + 8h;
  write(9000, 9001);
  const std::string text = read_file(state());
  EXPECT_NE(text.find("\"started_at\": \"2026-03-01T08:00:00+00:00\"\n}"), std::string::npos);
  EXPECT_NE(text.find("\"backend_port\": 9000,"), std::string::npos);
  // No trace of 8035 proves the second write replaced the file and did not append to or patch it.
  EXPECT_EQ(text.find("8035"), std::string::npos);
}

TEST_F(StateFile, ChineseAndEscapedCharactersInTheRootAreWrittenAsJsonText) {
  root = dir / "项目 \"引号\" \\ 目录";
  fs::create_directories(root);
  write();
  const std::string text = read_file(state());
  EXPECT_NE(text.find("\"project_root\": \"" + dir.path().string() + "/项目 \\\"引号\\\" \\\\ 目录\","),
            std::string::npos);
}

TEST_F(StateFile, WindowsLineEndsAreCrLfWithoutAFinalOne) {
  world.system->is_windows = true;
  write();
  const std::string text = read_file(state());
  EXPECT_EQ(text.substr(0, 3), "{\r\n");
  EXPECT_EQ(text.substr(text.size() - 3), "\r\n}");
  // "{\r\n" fills indexes 0 to 2, so the LF at index 2 must be followed by the first key line,
  // which itself ends in CRLF.
  EXPECT_EQ(text.find("\n  \"schema_version\": 1,\r\n"), 2u);
}

TEST_F(StateFile, AFailedRenameLeavesNoTemporaryFileAndKeepsTheCause) {
  // A non-empty directory in place of dev.json cannot be replaced.
  write_file(state() / "keep", "x");
  // The service maps the failure to APP-DEV-STATE with a message that names the target path, no
  // hint and no detail, and it keeps the std::system_error as the cause.
  const auto error = app_error_of([&] { write(); });
  EXPECT_EQ(error.code(), "APP-DEV-STATE");
  EXPECT_EQ(error.message(), "无法写入本地开发状态文件：" + state().string());
  EXPECT_FALSE(error.fix_hint());
  EXPECT_FALSE(error.detail());
  EXPECT_TRUE(raises_with_cause<std::system_error>([&] { write(); }));
  // The blocking directory is still the only entry, so the temporary file was removed after the
  // failed rename.
  EXPECT_EQ(corvix::testing::names_in(root / ".corvix"), std::vector<std::string>{"dev.json"});
}

TEST_F(StateFile, APlantedLinkAtTheTemporaryNameIsNeverFollowed) {
  const fs::path victim = dir / "victim.txt";
  write_file(victim, "precious");
  fs::create_directories(root / ".corvix");
  // The .917 in the name matches the fixture pid, so this link sits exactly where the write places
  // its temporary file.
  fs::create_symlink(victim, root / ".corvix" / ".dev.json.917.tmp");
  write();
  // The target is unchanged and the link is gone, so the write did not open through the link.
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_NE(read_file(state()).find("\"supervisor_pid\": 917"), std::string::npos);
  EXPECT_EQ(corvix::testing::names_in(root / ".corvix"), std::vector<std::string>{"dev.json"});
}

TEST_F(StateFile, ACorvixThatCannotBeCreatedIsTheFileSystemError) {
  // A regular file named .corvix stops directory creation, and that error surfaces raw as
  // fs::filesystem_error, not as an app error.
  write_file(root / ".corvix", "a file");
  EXPECT_THROW(write(), fs::filesystem_error);
}

TEST_F(StateFile, RemovalDeletesOnlyTheFileOfTheGivenSupervisor) {
  write();
  // 918 does not match the stored 917, so the file stays.
  world.service._remove_state(root, 918);
  EXPECT_TRUE(fs::exists(state()));
  world.service._remove_state(root, 917);
  EXPECT_FALSE(fs::exists(state()));
  // Already gone: nothing to report.
  world.service._remove_state(root, 917);
}

TEST_F(StateFile, RemovalLeavesEveryFileItCannotAttributeAlone) {
  // Each content either fails to parse, is not an object, or has a supervisor_pid that is not a
  // number, so none of them can be matched to pid 917.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"broken", "{\"supervisor_pid\": 917"},
      {"array", "[917]"},
      {"text pid", "{\"supervisor_pid\": \"917\"}"},
      {"no pid", "{\"schema_version\": 1}"},
      {"true", "{\"supervisor_pid\": true}"},
      {"not utf-8", "{\"supervisor_pid\": 917, \"x\": \"\xff\"}"},
  };
  for (const auto& [name, content] : cases) {
    write_file(state(), content);
    world.service._remove_state(root, 917);
    EXPECT_TRUE(fs::exists(state())) << name;
  }
  fs::remove(state());
  // A directory in place of the file is also left untouched.
  fs::create_directories(state());
  world.service._remove_state(root, 917);
  EXPECT_TRUE(fs::is_directory(state()));
}

TEST_F(StateFile, RemovalComparesThePidAsANumber) {
  // 917.0 compares equal to 917, so the file is removed, even though status rejects non-integer
  // numbers for its fields.
  write_file(state(), "{\"supervisor_pid\": 917.0}");
  world.service._remove_state(root, 917);
  EXPECT_FALSE(fs::exists(state()));
}

TEST_F(StateFile, RemovalNeverFollowsALinkToSomeoneElsesFile) {
  const fs::path elsewhere = dir / "elsewhere.json";
  write_file(elsewhere, "{\"supervisor_pid\": 917}");
  fs::create_directories(state().parent_path());
  // The link's target holds a matching pid; the test checks that the target survives the removal.
  fs::create_symlink(elsewhere, state());
  world.service._remove_state(root, 917);
  EXPECT_TRUE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace corvix::app::services::dev::testing
