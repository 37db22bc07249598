// HMAC-SHA256 (RFC 2104) through OpenSSL, loaded with the first use like
// SHA-256 (companion_library.h), and the comparison of secret bytes.
#pragma once

#include <array>
#include <string_view>

namespace corvix::support {

// The 32-byte MAC of `data` under `key` (any length, also empty). Throws
// std::runtime_error when the MAC is not available. Safe from any thread.
std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data);

// True when `a` and `b` hold the same bytes. The time taken depends on the
// lengths only, never on where the bytes differ: for MACs and digests, whose
// length is no secret.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace corvix::support
