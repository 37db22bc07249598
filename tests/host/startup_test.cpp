// What a command loads: only its own group's module and the libraries that
// module needs; no HTTP or TLS library unless the command talks HTTP.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/corvix_command.h"
#include "testing/fixtures.h"

namespace {

using corvix::testing::run_corvix;
using corvix::testing::TempDir;
using corvix::testing::write_file;

// Every object the dynamic loader initialised for the command, by file name
// (its own report: LD_DEBUG=libs).
std::vector<std::string> loaded_objects(std::vector<std::string> args, int expected_exit) {
  const auto run = run_corvix(std::move(args), {.extra_env = {{"LD_DEBUG", "libs"}}});
  EXPECT_EQ(run.exit_code, expected_exit) << run.err;
  std::vector<std::string> objects;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("calling init: ");
    if (at == std::string::npos) continue;
    const std::string path = line.substr(at + 14);
    objects.push_back(path.substr(path.find_last_of('/') + 1));
  }
  return objects;
}

bool has_object(const std::vector<std::string>& objects, std::string_view name) {
  for (const std::string& object : objects)
    if (object.find(name) != std::string::npos) return true;
  return false;
}

TEST(Startup, HelpLoadsNoModuleAndNoDeliverable) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"app", "--help"}}) {
    const auto objects = loaded_objects(args, 0);
    ASSERT_FALSE(objects.empty()) << "the loader said nothing";
    // The system's libraries only: command modules are named after their
    // file (contract_validate.so), deliverables libcorvix_*.so.
    for (const std::string& object : objects) {
      EXPECT_TRUE(object.starts_with("lib") || object.starts_with("ld-linux")) << object;
      EXPECT_EQ(object.find("corvix"), std::string::npos) << object;
    }
  }
}

TEST(Startup, CommandsThatTalkNoHttpMapNoLibcurl) {
  TempDir project;
  write_file(project / "contract.json", R"({"schema_version": "1.1", "products": []})");
  const auto validate = loaded_objects({"app", "contract", "validate", (project / "contract.json").string()}, 1);
  EXPECT_TRUE(has_object(validate, "contract_validate.so"));
  EXPECT_TRUE(has_object(validate, "libcorvix_pactwise.so"));
  EXPECT_FALSE(has_object(validate, "libcorvix_migration.so"));

  const auto migrate = loaded_objects({"app", "migrate", "status", project.path().string()}, 1);
  EXPECT_TRUE(has_object(migrate, "libcorvix_migration.so"));

  const auto ensure_git = loaded_objects({"app", "ensure-git", "--json"}, 0);
  EXPECT_TRUE(has_object(ensure_git, "libcorvix_tolvane.so"));

  for (const auto* objects : {&validate, &migrate, &ensure_git}) {
    for (const char* library : {"libcurl", "libssl", "libcrypto", "libgnutls", "libcorvix_support_http_curl"})
      EXPECT_FALSE(has_object(*objects, library)) << library;
  }
}

// ICU's libraries come with the first text beyond ASCII that needs them
// (case mapping, character classes): a command that meets none maps none.
TEST(Startup, IcuIsMappedOnlyForTextBeyondAscii) {
  TempDir project;
  write_file(project / "contract.json", R"({"schema_version": "1.1", "products": []})");
  const auto ensure_git = loaded_objects({"app", "ensure-git", "--json"}, 0);
  const auto plain = loaded_objects({"app", "contract", "validate", (project / "contract.json").string()}, 1);
  for (const auto* objects : {&ensure_git, &plain}) {
    EXPECT_FALSE(has_object(*objects, "libicu"));
    EXPECT_FALSE(has_object(*objects, "libcorvix_support_icu"));
  }
  // The mode is lower-cased before it is looked up: full-width letters need ICU.
  const auto wide = loaded_objects(
      {"app", "contract", "validate", (project / "contract.json").string(), "--mode", "\uFF24\uFF32\uFF21\uFF26\uFF34"}, 1);
  EXPECT_TRUE(has_object(wide, "libcorvix_support_icu.so"));
  EXPECT_TRUE(has_object(wide, "libicuuc"));
}

// The names in the "Subcommands:" list of a help text.
std::vector<std::string> subcommand_lines(const std::string& help) {
  std::vector<std::string> lines;
  std::istringstream in(help);
  bool listing = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Subcommands:") listing = true;
    else if (listing && !line.empty()) lines.push_back(line);
  }
  return lines;
}

// The listing that names every group without loading it (the table in
// main.cpp) says what each group's own file says of itself, at the top level
// and under `app`.
TEST(Startup, EveryGroupIsListedAsItDescribesItself) {
  for (const std::vector<std::string>& parent : {std::vector<std::string>{}, {"app"}}) {
    std::vector<std::string> help_args = parent;
    help_args.push_back("--help");
    const auto listing = run_corvix(help_args);
    ASSERT_EQ(listing.exit_code, 0);
    const std::vector<std::string> lines = subcommand_lines(listing.out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      const std::size_t name_end = line.find(' ', 2);
      const std::string group = line.substr(2, name_end - 2);
      const std::string description = line.substr(line.find_first_not_of(' ', name_end));
      std::vector<std::string> own_args = parent;
      own_args.insert(own_args.end(), {group, "--help"});
      const auto own = run_corvix(own_args);
      EXPECT_EQ(own.exit_code, 0) << group;
      EXPECT_EQ(own.out.substr(0, own.out.find('\n')), description) << group;
    }
  }
}

TEST(Startup, UsageErrorsStillExitTwo) {
  EXPECT_EQ(run_corvix({}).exit_code, 2);
  EXPECT_EQ(run_corvix({"bogus"}).exit_code, 2);
  EXPECT_EQ(run_corvix({"app", "bogus"}).exit_code, 2);
  EXPECT_EQ(run_corvix({"app", "--bogus", "contract"}).exit_code, 2);
}

}  // namespace
