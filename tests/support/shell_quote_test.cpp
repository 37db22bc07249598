#include "corvix/support/shell_quote.h"

#include <gtest/gtest.h>

namespace corvix::support {
namespace {

TEST(ShellQuote, PosixLeavesSafeArgumentsBareAndSingleQuotesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"/srv/app/.venv/bin/python", "/srv/app/.venv/bin/python"},
      {"a_@%+=:,./-Z9", "a_@%+=:,./-Z9"},
      {"two words", "'two words'"},
      {"it's", "'it'\"'\"'s'"},
      {"$HOME", "'$HOME'"},
      {"`id`", "'`id`'"},
      {"项目", "'项目'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(posix_shell_quote(argument), quoted) << argument;
  EXPECT_EQ(posix_command_line({"uv", "venv", "--python", "", ".venv"}), "uv venv --python '' .venv");
  EXPECT_EQ(posix_command_line({}), "");
}

TEST(ShellQuote, WindowsFollowsTheCRuntimeConvention) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"pnpm.cmd", "install"}, "pnpm.cmd install"},
      {{"C:\\Program Files\\uv.exe", "venv"}, "\"C:\\Program Files\\uv.exe\" venv"},
      {{"a", ""}, "a \"\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
      {{"C:\\plain\\"}, "C:\\plain\\"},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\\\"b"}, "a\\\\\\\\\\\"b"},
      {{"x\\y"}, "x\\y"},
  };
  for (const auto& [arguments, line] : cases) EXPECT_EQ(windows_command_line(arguments), line) << line;
}

}  // namespace
}  // namespace corvix::support
