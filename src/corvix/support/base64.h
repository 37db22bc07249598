// Base64 of RFC 4648: the standard alphabet with "=" padding, and the URL
// alphabet without padding (the form JSON Web Tokens use). No line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvix::support {

std::string base64_encode(std::string_view bytes);

// "-" and "_" in place of "+" and "/", no "=".
std::string base64url_encode(std::string_view bytes);

// The bytes of unpadded URL-alphabet text; nullopt for any other character
// ("=" included), a length no encoding has (4k + 1), or unused bits that are
// not zero, so that every byte string has exactly one accepted text.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace corvix::support
