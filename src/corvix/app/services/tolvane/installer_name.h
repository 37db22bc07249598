// The local file name of a downloaded installer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvix::app::services::tolvane {

// The last segment of `url`'s path, trailing slashes ignored, as written (not
// percent-decoded). The link choice tests this name and the download writes
// to it, so both see the same text. Nothing when the segment could name
// anything but a plain file inside the download directory: empty, "." or
// "..", or holding "/", "\\" or ":".
std::optional<std::string> installer_file_name(std::string_view url);

}  // namespace corvix::app::services::tolvane
