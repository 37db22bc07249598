#include "corvix/support/regular_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "testing/fixtures.h"

namespace corvix::support {
namespace {

namespace fs = std::filesystem;
using Status = RegularFile::Status;

TEST(RegularFile, OpensAndReadsARegularFileInChunks) {
  corvix::testing::TempDir tmp;
  corvix::testing::write_file(tmp / "f.txt", "hello world");
  RegularFile file = RegularFile::open(tmp / "f.txt");
  ASSERT_EQ(file.status(), Status::kOpen);
  char buffer[4];
  std::string read;
  std::error_code ec;
  while (std::size_t n = file.read_some(buffer, sizeof buffer, ec)) read.append(buffer, n);
  EXPECT_FALSE(ec);
  EXPECT_EQ(read, "hello world");
}

TEST(RegularFile, RefusesEverythingElseWithoutBlocking) {
  corvix::testing::TempDir tmp;
  corvix::testing::write_file(tmp / "f.txt", "x");
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "f.txt", tmp / "link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // A socket file: open() fails on it outright.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (tmp / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    fs::path path;
    std::errc error;
  };
  const Case cases[] = {
      {tmp / "missing", std::errc::no_such_file_or_directory},
      {tmp / "dir", std::errc::is_a_directory},
      {tmp / "link", std::errc::too_many_symbolic_link_levels},  // a final link is not followed
      {tmp / "fifo", std::errc::invalid_argument},
      {tmp / "sock", std::errc::no_such_device_or_address},
      {fs::path(std::string("/etc/hosts\0x", 12)), std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    RegularFile file = RegularFile::open(c.path);
    EXPECT_EQ(file.status(), Status::kNotRegular) << c.path;
    EXPECT_EQ(file.error(), c.error) << c.path;
  }
  ::close(sock);
}

TEST(RegularFile, RemovesAPathOnlyWhileItStillNamesTheFileThatWasRead) {
  corvix::testing::TempDir tmp;
  const fs::path path = tmp / "state.json";
  corvix::testing::write_file(path, "old");
  const FileIdentity old_identity = RegularFile::open(path).identity();

  // A newer writer renames its own file into place.
  corvix::testing::write_file(tmp / "new.tmp", "new");
  fs::rename(tmp / "new.tmp", path);
  EXPECT_FALSE(remove_if_same_file(path, old_identity));
  EXPECT_EQ(corvix::testing::read_file(path), "new");

  EXPECT_TRUE(remove_if_same_file(path, RegularFile::open(path).identity()));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(remove_if_same_file(path, old_identity));
  EXPECT_FALSE(identity_of(path));
}

TEST(RegularFile, ReportsModeAndOwnerOfWhatItOpened) {
  corvix::testing::TempDir dir;
  corvix::testing::write_file(dir / "keys.json", "{}");
  ::chmod((dir / "keys.json").c_str(), 0640);
  const RegularFile file = RegularFile::open(dir / "keys.json");
  ASSERT_EQ(file.status(), RegularFile::Status::kOpen);
  EXPECT_EQ(file.permissions(), 0640u);
  EXPECT_EQ(file.owner(), ::geteuid());
}

TEST(ReadRegularFile, ReadsTheWholeFileOrSaysWhyNot) {
  corvix::testing::TempDir tmp;
  const std::string big(200000, 'b');
  corvix::testing::write_file(tmp / "big.json", big);
  corvix::testing::write_file(tmp / "empty.json", "");
  fs::create_symlink(tmp / "big.json", tmp / "link.json");
  fs::create_symlink("/dev/zero", tmp / "zero.json");
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(tmp / "dir.json");

  EXPECT_EQ(read_regular_file(tmp / "big.json"), big);
  EXPECT_EQ(read_regular_file(tmp / "empty.json"), "");
  EXPECT_EQ(read_regular_file(tmp / "link.json", {.final_link = RegularFile::FinalLink::kFollow}), big);

  using Follow = RegularFile::FinalLink;
  struct Case {
    fs::path path;
    Follow final_link;
    std::uint64_t max_size;
    std::errc error;
  };
  const Case cases[] = {
      {tmp / "missing.json", Follow::kFollow, kMaxRegularFileRead, std::errc::no_such_file_or_directory},
      {tmp / "link.json", Follow::kRefuse, kMaxRegularFileRead, std::errc::too_many_symbolic_link_levels},
      // Neither a FIFO without a writer nor an endless device is waited on or read.
      {tmp / "fifo.json", Follow::kFollow, kMaxRegularFileRead, std::errc::invalid_argument},
      {tmp / "zero.json", Follow::kFollow, kMaxRegularFileRead, std::errc::invalid_argument},
      {tmp / "dir.json", Follow::kFollow, kMaxRegularFileRead, std::errc::is_a_directory},
      {tmp / "big.json", Follow::kRefuse, big.size() - 1, std::errc::file_too_large},
  };
  for (const auto& c : cases) {
    try {
      read_regular_file(c.path, {.final_link = c.final_link, .max_size = c.max_size});
      ADD_FAILURE() << c.path << " was read";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.error) << c.path << ": " << e.what();
    }
  }
  EXPECT_EQ(read_regular_file(tmp / "big.json", {.max_size = big.size()}), big);
}

}  // namespace
}  // namespace corvix::support
