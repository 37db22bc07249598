/*
 * Checks find_git_version, which scans text for the lead "git version " and returns the major,
 * minor and optional patch numbers of the first complete version after it. found_in flattens that
 * result into one string, so each case is a single comparison.
 */
#include "corvix/support/git_version_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvix::support {
namespace {

// "major.minor[.patch]" of what was found, or "-".
std::string found_in(std::string_view text) {
  const auto found = find_git_version(text);
  if (!found) return "-";
  std::string out = std::string(found->major) + "." + std::string(found->minor);
  if (found->patch) out += "." + std::string(*found->patch);
  return out;
}

TEST(FindGitVersion, TheFirstCompleteVersionAfterTheLead) {
  // The lead is case-sensitive and needs exactly one space. Numbers keep their leading zeros, a
  // lone major number is not enough, and only ASCII digits count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"git version 2.39.3 (Apple Git-146)", "2.39.3"},
      {"git version 2.45.1.windows.1", "2.45.1"},
      {"git version 2.30", "2.30"},
      {"git version 2.30.", "2.30"},
      {"git version 02.030.0005", "02.030.0005"},
      {"warning: x\ngit version 2.40.0\n", "2.40.0"},
      {"git version 2 then git version 3.4", "3.4"},  // the first that is whole
      {"git version 2.x", "-"},
      {"git version .1.2", "-"},
      {"git version  2.3", "-"},
      {"Git version 2.40.0", "-"},
      {"git version 2", "-"},
      {"git version \xd9\xa2.\xd9\xa3", "-"},  // digits of another script are no version
      {"xgit version 1.2.3x", "1.2.3"},
      {"", "-"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(found_in(text), expected) << text;
}

}  // namespace
}  // namespace corvix::support
