// Credentials removed from text that is about to be shown or stored: output
// of git and of other tools, and the messages of failures that carry it.
#pragma once

#include <string>
#include <string_view>

namespace corvix::support {

// The user information of http(s) URLs becomes "***", and a line starting
// with password, token or authorization followed by "=" or ":" becomes
// "<key>=***". Invalid UTF-8 is decoded first (U+FFFD), so any bytes can be
// passed.
std::string redact_credentials(std::string_view text);

}  // namespace corvix::support
