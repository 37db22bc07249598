#include "corvix/support/path_resolution.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace corvix::support {
namespace {

namespace fs = std::filesystem;
using corvix::testing::TempDir;
using corvix::testing::write_file;

class PathResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(tmp_.path());
    write_file(base_ / "root/a/file.txt", "x");
    write_file(base_ / "other/secret.txt", "x");
  }
  fs::path resolve(const fs::path& p) {
    std::error_code ec;
    auto r = resolve_path(p, ec);
    EXPECT_FALSE(ec) << p << ": " << ec.message();
    return r.value_or("<failed>");
  }
  std::error_code failure(const fs::path& p) {
    std::error_code ec;
    EXPECT_FALSE(resolve_path(p, ec).has_value()) << p;
    return ec;
  }
  TempDir tmp_;
  fs::path base_;
};

TEST_F(PathResolution, LexicalThenLinksThenTheMissingRest) {
  fs::create_symlink("../other", base_ / "root/out");
  fs::create_symlink("a", base_ / "root/rel");
  fs::create_symlink(base_ / "root/a/file.txt", base_ / "root/abs");
  EXPECT_EQ(resolve(base_ / "root/./a//file.txt"), base_ / "root/a/file.txt");
  EXPECT_EQ(resolve(base_ / "root/out/secret.txt"), base_ / "other/secret.txt");
  EXPECT_EQ(resolve(base_ / "root/rel/file.txt"), base_ / "root/a/file.txt");
  EXPECT_EQ(resolve(base_ / "root/abs"), base_ / "root/a/file.txt");
  EXPECT_EQ(resolve(base_ / "root/missing/deeper/x"), base_ / "root/missing/deeper/x");
  // ".." written by the caller is applied before any link is followed, so
  // it can never walk back through a link's target.
  EXPECT_EQ(resolve(base_ / "root/missing/../out/secret.txt"), base_ / "other/secret.txt");
  EXPECT_EQ(resolve(base_ / "root/out/../a"), base_ / "root/a");
  EXPECT_EQ(resolve("/../../etc"), "/etc");
  EXPECT_EQ(resolve(base_ / "root/a/file.txt/below"), base_ / "root/a/file.txt/below");
}

TEST_F(PathResolution, RelativeAndEmptyPathsStartAtTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(base_ / "root");
  const fs::path empty = resolve("");
  const fs::path relative = resolve("a/../a/file.txt");
  fs::current_path(before);
  EXPECT_EQ(empty, base_ / "root");
  EXPECT_EQ(relative, base_ / "root/a/file.txt");
}

TEST_F(PathResolution, FailuresAreErrorCodes) {
  fs::create_symlink("loop2", base_ / "root/loop1");
  fs::create_symlink("loop1", base_ / "root/loop2");
  EXPECT_EQ(failure(base_ / "root/loop1/x"), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(failure(base_ / ("root/" + std::string(300, 'n'))), std::errc::filename_too_long);
  EXPECT_EQ(failure(fs::path(std::string("/etc\0/x", 7))), std::errc::invalid_argument);
  EXPECT_TRUE(path_has_nul(fs::path(std::string("a\0", 2))));
}

TEST(PathIsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_is_within("/srv/app", "/srv/app"));
  EXPECT_TRUE(path_is_within("/srv/app/a/b", "/srv/app"));
  EXPECT_FALSE(path_is_within("/srv/app-old/a", "/srv/app"));
  EXPECT_FALSE(path_is_within("/srv/ap", "/srv/app"));
  EXPECT_FALSE(path_is_within("/srv", "/srv/app"));
  EXPECT_TRUE(path_is_within("/anything", "/"));
}

TEST(ExpandUser, LeadingTildeOnly) {
  corvix::testing::ScopedEnv home("HOME", "/home/someone/");
  EXPECT_EQ(expand_user("~"), "/home/someone");
  EXPECT_EQ(expand_user("~/app"), "/home/someone/app");
  EXPECT_EQ(expand_user("a/~/b"), "a/~/b");
  EXPECT_EQ(expand_user("~root/x"), "/root/x");
  EXPECT_EQ(expand_user("~no-such-user-xyz/x"), "~no-such-user-xyz/x");
}

}  // namespace
}  // namespace corvix::support
