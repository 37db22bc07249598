/*
 * Checks the replace-by-temporary writers. write_file_atomically can use a random or a
 * caller-named temporary. replace_file_through_descriptor hands a writer callback the temporary's
 * descriptor and renames it onto the destination only after the callback returns. Each test works
 * under a TempDir and reads results back through the fixtures' read_file, mode_of and names_in; a
 * names_in check after a write shows that no temporary was left beside the destination. The cases
 * cover file modes against the process umask, parent creation, the longest file names, failures
 * that must keep the old content, and a fixed temporary name that must not follow a planted
 * symlink.
 */
#include "corvix/support/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "testing/fixtures.h"

namespace corvix::support {
namespace {

namespace fs = std::filesystem;
using corvix::testing::mode_of;
using corvix::testing::names_in;
using corvix::testing::read_file;
using corvix::testing::TempDir;
using corvix::testing::write_file;

// Writes `text` to `fd`, as a writer handed the temporary's descriptor does.
void write_to(int fd, std::string_view text) {
  // A short write fails the assertion; an ASSERT in a void helper returns only from this helper,
  // so the calling test records the failure and keeps running.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Where the descriptor `fd` was opened.
fs::path path_of(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)); }

TEST(AtomicFile, CreatesParentsAndWritesBytesAsGiven) {
  TempDir dir;
  // Three missing parent levels must be created, and the content mixes a multibyte character, an
  // escaped newline and a CRLF, so any translation of the bytes would show in the comparison.
  const fs::path target = dir / "a/b/c/state.json";
  write_file_atomically(target, "{\n  \"k\": \"中\\n\"\r\n}\n");
  EXPECT_EQ(read_file(target), "{\n  \"k\": \"中\\n\"\r\n}\n");
  // Only the destination is left in its directory: no temporary survives a successful write.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicFile, ReplacedFileIsOwnerOnlyWhateverItWasBefore) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_file(target, "old");
  // perms::all makes the old file 0777, so the later 0600 check shows the mode is set afresh
  // rather than taken from the replaced file.
  fs::permissions(target, fs::perms::all);
  const mode_t old_umask = ::umask(0);  // a permissive umask must not widen the mode
  write_file_atomically(target, "new");
  ::umask(old_umask);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  // A brand-new, empty file must also come out 0600, so the mode depends neither on a destination
  // existing nor on content being written.
  write_file_atomically(dir / "fresh.json", "");
  EXPECT_EQ(mode_of(dir / "fresh.json"), 0600u);
  EXPECT_EQ(read_file(dir / "fresh.json"), "");
}

// An ordinary file gets what a plain write gives, 0666 less the umask; a
// secret's file is 0600 whatever the umask. The same for each way of writing
// and for a file that was there before with another mode.
TEST(AtomicFile, OrdinaryFilesTakeTheUmaskSecretFilesStayOwnerOnly) {
  using Writer = std::function<void(const fs::path&, FileAccess)>;
  // Each way of writing is labelled for failure messages; the descriptor writer goes through
  // write_to, so all three put the same byte on disk.
  const std::pair<const char*, Writer> writers[] = {
      {"random temporary", [](const fs::path& p, FileAccess a) { write_file_atomically(p, "x", a); }},
      {"named temporary", [](const fs::path& p, FileAccess a) { write_file_atomically(p, "x", ".t.tmp", a); }},
      {"descriptor writer",
       [](const fs::path& p, FileAccess a) { replace_file_through_descriptor(p, [](int fd) { write_to(fd, "x"); }, a); }},
  };
  TempDir dir;
  // With 022 an ordinary file is 0666 & ~022 = 0644, and with 077 it is 0600, so the second mask
  // also checks the ordinary file against the umask at its narrowest.
  for (const unsigned mask : {022u, 077u}) {
    // ScopedUmask puts the previous mask back when it leaves scope at the end of each mask round.
    const corvix::testing::ScopedUmask umask(mask);
    for (const auto& [how, write] : writers) {
      for (const bool existed : {false, true}) {
        const fs::path ordinary = dir / "ordinary.json";
        const fs::path secret = dir / "secret.json";
        // Both files are removed first, so the existed=false rounds really create them.
        fs::remove(ordinary);
        fs::remove(secret);
        if (existed) {
          write_file(ordinary, "old");
          write_file(secret, "old");
          // Each file starts with the opposite of what its call should give: the ordinary file
          // 0600 and the secret 0777. A result that kept the old mode would fail.
          fs::permissions(ordinary, fs::perms::owner_read | fs::perms::owner_write);
          fs::permissions(secret, fs::perms::all);
        }
        write(ordinary, FileAccess::ordinary);
        write(secret, FileAccess::owner_only);
        EXPECT_EQ(mode_of(ordinary), 0666u & ~mask) << how << " umask " << mask << " existed " << existed;
        EXPECT_EQ(mode_of(secret), 0600u) << how << " umask " << mask << " existed " << existed;
        EXPECT_EQ(read_file(ordinary), "x");
      }
    }
  }
  // After all twelve rounds (two masks, three writers, two starting states) only the two
  // destinations remain.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"ordinary.json", "secret.json"}));
}

// The temporary's name holds the destination's: cut, so that a destination
// of the longest name a file may have is written too.
TEST(AtomicFile, TheLongestFileNameIsWrittenThroughATemporaryThatFits) {
  TempDir dir;
  // Both names are 255 bytes long; the second is 240 ASCII bytes followed by five three-byte UTF-8
  // characters.
  const std::string names[] = {std::string(255, 'n'), std::string(240, 'n') + "集集集集集"};
  for (const std::string& name : names) {
    write_file_atomically(dir / name, "x");
    // The same long name is replaced again through the descriptor writer.
    replace_file_through_descriptor(dir / name, [](int fd) { write_to(fd, "y"); });
    EXPECT_EQ(read_file(dir / name), "y");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    // The file is removed so that the next name's names_in check sees only itself.
    fs::remove(dir / name);
  }
}

TEST(AtomicFile, FailedReplaceLeavesNoTemporaryAndKeepsTheDestination) {
  TempDir dir;
  // A non-empty directory in the destination's place makes the final rename fail.
  write_file(dir / "state.json/keep", "x");
  // A rename onto a non-empty directory fails, and the error reaches the caller as
  // std::system_error.
  EXPECT_THROW(write_file_atomically(dir / "state.json", "new"), std::system_error);
  // The temporary made before the failed rename is gone again; only the directory remains.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(read_file(dir / "state.json/keep"), "x");
}

TEST(AtomicFile, ParentThatIsAFileFails) {
  TempDir dir;
  write_file(dir / "plain", "x");
  try {
    // Creating a parent where a plain file stands fails; the test asks only for a non-zero error
    // code, not a particular one.
    write_file_atomically(dir / "plain/state.json", "new");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(e.code().value(), 0);
  }
  // The file standing in the parent's place is left untouched.
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(AtomicFile, ManyWritesLeaveOnlyTheDestination) {
  TempDir dir;
  // Fifty rounds in one directory: with random temporary names, a leftover from any round would
  // show up in names_in.
  for (int i = 0; i < 50; ++i) write_file_atomically(dir / "s.json", std::to_string(i));
  EXPECT_EQ(read_file(dir / "s.json"), "49");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.json"});
}

TEST(AtomicFile, AFixedTemporaryNameIsCreatedFreshAndNeverFollowed) {
  TempDir tmp;
  const fs::path target = tmp / "state" / "dev.json";
  write_file(tmp / "victim", "precious");
  fs::create_directories(target.parent_path());
  // A symlink already sits under the fixed temporary name and points at a file outside the
  // destination's directory.
  fs::create_symlink(tmp / "victim", target.parent_path() / ".dev.json.42.tmp");

  // The temporary must be created fresh; writing through the link would change victim.
  write_file_atomically(target, "content", ".dev.json.42.tmp");
  EXPECT_EQ(read_file(target), "content");
  EXPECT_EQ(read_file(tmp / "victim"), "precious");
  // The planted link does not remain beside the destination.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"dev.json"});

  // A directory of that name cannot be cleared away: the write fails and the
  // destination keeps its content.
  fs::create_directories(target.parent_path() / ".dev.json.42.tmp" / "x");
  // A directory with content under the temporary's name cannot be removed, so the call throws
  // std::system_error.
  EXPECT_THROW(write_file_atomically(target, "other", ".dev.json.42.tmp"), std::system_error);
  EXPECT_EQ(read_file(target), "content");
}

TEST(AtomicFile, ReplaceThroughAWriterRenamesOnlyWhenItReturns) {
  TempDir dir;
  const fs::path target = dir / "out/book.json";
  fs::path seen;
  // The callback inspects the temporary while it is open: it is in the destination's directory,
  // has mode 0600 under the default access, and is empty.
  replace_file_through_descriptor(target, [&](int fd) {
    seen = path_of(fd);
    EXPECT_EQ(seen.parent_path(), target.parent_path());
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    write_to(fd, "first");
  });
  EXPECT_EQ(read_file(target), "first");
  // After the rename nothing is left at the temporary's old path.
  EXPECT_FALSE(fs::exists(seen));

  // This writer throws after writing part of its content; its exception reaches the caller
  // unchanged and no rename happens.
  EXPECT_THROW(replace_file_through_descriptor(target,
                                               [](int fd) {
                                                 write_to(fd, "half");
                                                 throw std::runtime_error("writer failed");
                                               }),
               std::runtime_error);
  // The earlier content survives, and the next check shows the half-written temporary was removed.
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"book.json"});
}

}  // namespace
}  // namespace corvix::support
