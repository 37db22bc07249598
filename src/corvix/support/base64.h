// Base64 of RFC 4648: the standard alphabet, "=" padding, no line breaks.
#pragma once

#include <string>
#include <string_view>

namespace corvix::support {

std::string base64_encode(std::string_view bytes);

}  // namespace corvix::support
