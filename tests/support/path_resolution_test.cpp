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

TEST_F(PathResolution, LinksThenDotDotThenTheMissingRest) {
  fs::create_symlink("../other", base_ / "root/out");
  fs::create_symlink("a", base_ / "root/rel");
  fs::create_symlink(base_ / "root/a/file.txt", base_ / "root/abs");
  fs::create_directories(base_ / "other/deep/er");
  fs::create_symlink(base_ / "other/deep/er", base_ / "root/linkdir");
  EXPECT_EQ(resolve(base_ / "root/./a//file.txt"), base_ / "root/a/file.txt");
  EXPECT_EQ(resolve(base_ / "root/out/secret.txt"), base_ / "other/secret.txt");
  EXPECT_EQ(resolve(base_ / "root/rel/file.txt"), base_ / "root/a/file.txt");
  EXPECT_EQ(resolve(base_ / "root/abs"), base_ / "root/a/file.txt");
  EXPECT_EQ(resolve(base_ / "root/missing/deeper/x"), base_ / "root/missing/deeper/x");
  EXPECT_EQ(resolve(base_ / "root/missing/../out/secret.txt"), base_ / "other/secret.txt");
  // ".." after a link goes up from where the link leads, as the kernel opens
  // the path: cleaning it away first would judge a file that is not the one
  // opened.
  EXPECT_EQ(resolve(base_ / "root/out/../a"), base_ / "a");
  EXPECT_EQ(resolve(base_ / "root/linkdir/../api.py"), base_ / "other/deep/api.py");
  EXPECT_EQ(resolve(base_ / "root/linkdir/../../secret.txt"), base_ / "other/secret.txt");
  EXPECT_EQ(resolve(base_ / "root/rel/../a/file.txt"), base_ / "root/a/file.txt");
  EXPECT_EQ(resolve("/../../etc"), "/etc");
  EXPECT_EQ(resolve(base_ / "root/a/file.txt/below"), base_ / "root/a/file.txt/below");
}

TEST_F(PathResolution, ResolverAnswersLikeResolvePathAndExaminesEachEntryOnce) {
  fs::create_symlink("../other", base_ / "root/out");
  fs::create_symlink("a", base_ / "root/rel");
  fs::create_directories(base_ / "other/deep/er");
  fs::create_symlink(base_ / "other/deep/er", base_ / "root/linkdir");
  const fs::path root = resolve(base_ / "root");
  PathResolver resolver;
  const char* relatives[] = {"a/file.txt", "./a//file.txt", "rel/file.txt", "out/secret.txt", "linkdir/../api.py",
                             "missing/../a/file.txt", "../other/secret.txt", "a", "", "rel/../../root/a/file.txt"};
  for (const char* relative : relatives) {
    std::error_code ec;
    const auto below = resolver.resolve_below(root, relative, ec);
    ASSERT_TRUE(below.has_value()) << relative << ": " << ec.message();
    EXPECT_EQ(*below, resolve(root / relative)) << relative;
  }
  std::error_code ec;
  EXPECT_EQ(resolver.resolve_below(root, base_ / "other/secret.txt", ec), base_ / "other/secret.txt");
  EXPECT_EQ(resolver.kind_of(root / "a/file.txt"), PathResolver::Kind::kRegular);
  EXPECT_EQ(resolver.kind_of(root / "a"), PathResolver::Kind::kDirectory);
  EXPECT_EQ(resolver.kind_of(root / "rel"), PathResolver::Kind::kOther);
  EXPECT_EQ(resolver.kind_of(root / "missing"), PathResolver::Kind::kMissing);

  // A thousand look-ups of files in one directory examine that directory
  // once, not once per look-up.
  for (int i = 0; i < 20; ++i) write_file(base_ / ("root/a/b/c/f" + std::to_string(i)), "x");
  PathResolver counting;
  for (int n = 0; n < 1000; ++n) counting.resolve_below(root, "a/b/c/f" + std::to_string(n % 20), ec);
  EXPECT_EQ(counting.examinations(), 3u + 20u);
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
  EXPECT_TRUE(path_is_within("/srv//app/x", "/srv/app/"));
  EXPECT_FALSE(path_is_within("srv/app/x", "/srv/app"));
  EXPECT_FALSE(path_is_within("/srv/app/x", "srv/app"));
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
