// Command lines rendered as text for people: to show what ran, or to print a
// command that a user can paste. Nothing is ever started from these texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvix::support {

// One argument for a POSIX shell: unchanged when it is made only of ASCII
// letters, digits and "_@%+=:,./-" (and not empty); otherwise enclosed in
// single quotes, each single quote inside written as '"'"'. The empty text
// is ''.
std::string posix_shell_quote(std::string_view argument);

// The arguments quoted one by one and joined with single blanks.
std::string posix_command_line(const std::vector<std::string>& arguments);

// The command line of the Microsoft C runtime's convention: arguments joined
// with single blanks; one that is empty or holds a blank or a tab is enclosed
// in double quotes; a double quote inside is written \" with the backslashes
// right before it doubled; in a quoted argument the backslashes at its end
// are doubled too; every other backslash stays as it is.
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace corvix::support
