/*
 * Scans `git --version` output for its version numbers and returns views into the text.
 */
#include "corvix/support/git_version_text.h"

namespace corvix::support {

std::optional<VersionDigits> find_git_version(std::string_view text) {
  static constexpr std::string_view kLead = "git version ";
  // Where the run of ASCII digits starting at `from` ends.
  auto digits_end = [&](std::size_t from) {
    while (from < text.size() && text[from] >= '0' && text[from] <= '9') ++from;
    return from;
  };
  // A failed match resumes one byte after its lead, so in "git version x; git version 2.30" the
  // second occurrence gives 2 and 30.
  for (std::size_t at = text.find(kLead); at != std::string_view::npos; at = text.find(kLead, at + 1)) {
    const std::size_t major = at + kLead.size();
    const std::size_t major_end = digits_end(major);
    // Rejects a lead with no digits, or digits that end the text or are not followed by ".".
    if (major_end == major || major_end == text.size() || text[major_end] != '.') continue;
    const std::size_t minor = major_end + 1;
    const std::size_t minor_end = digits_end(minor);
    if (minor_end == minor) continue;
    VersionDigits found{text.substr(major, major_end - major), text.substr(minor, minor_end - minor), std::nullopt};
    // The third number is optional: "2.30.x" still returns 2 and 30, with no patch.
    if (minor_end < text.size() && text[minor_end] == '.') {
      const std::size_t patch = minor_end + 1;
      const std::size_t patch_end = digits_end(patch);
      if (patch_end > patch) found.patch = text.substr(patch, patch_end - patch);
    }
    return found;
  }
  return std::nullopt;
}

}  // namespace corvix::support
