// The media type of a file, guessed from its name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvix::support {

// The media type that the built-in table gives for the extension of
// `file_name` (the part after the last "."; matched as written, then with
// A-Z lower-cased), or nullopt when the table knows none. The table is
// fixed, so the answer does not depend on the machine.
std::optional<std::string> guess_media_type(std::string_view file_name);

}  // namespace corvix::support
