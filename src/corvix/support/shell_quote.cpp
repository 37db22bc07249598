/*
 * Renders argument lists as one text each, for display. posix_command_line passes every argument
 * through posix_shell_quote and joins the results with blanks. windows_command_line escapes
 * inline: it counts each run of backslashes, and the character after the run decides whether they
 * are doubled. No state is kept between calls.
 */
#include "corvix/support/shell_quote.h"

namespace corvix::support {
namespace {

bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string posix_shell_quote(std::string_view argument) {
  if (argument.empty()) return "''";
  bool safe = true;
  for (const char c : argument) safe = safe && is_shell_safe(c);
  if (safe) return std::string(argument);
  std::string out = "'";
  for (const char c : argument) {
    // Ends the quoted run, writes the quote inside double quotes and reopens the run: it's gives
    // 'it'"'"'s'.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

std::string posix_command_line(const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += ' ';
    out += posix_shell_quote(arguments[i]);
  }
  return out;
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (i > 0) out += ' ';
    const bool quote = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
    if (quote) out += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2, '\\');
        out += "\\\"";
      } else {
        out.append(backslashes, '\\');
        out += c;
      }
      backslashes = 0;
    }
    out.append(backslashes * (quote ? 2 : 1), '\\');
    if (quote) out += '"';
  }
  return out;
}

}  // namespace corvix::support
