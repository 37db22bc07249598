/*
 * Computes HMAC-SHA256 through an entry point of a companion library, and compares byte strings
 * without stopping at the first difference.
 */
#include "corvix/support/hmac_sha256.h"

#include <stdexcept>

#include "corvix/support/companion_library.h"
#include "corvix/support/sha256_engine.h"

namespace corvix::support {

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
  // Looked up on the first call; if the lookup throws, the static stays unset and the next call
  // tries again.
  static const auto mac =
      reinterpret_cast<HmacSha256Entry>(companion_entry("libcorvix_support_crypto.so", "corvix_hmac_sha256"));
  std::array<unsigned char, 32> out{};
  if (mac(key.data(), key.size(), data.data(), data.size(), out.data()) != 0)
    throw std::runtime_error("HMAC-SHA256 is not available");
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR-ing every XOR into diff leaves the loop no early exit.
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

}  // namespace corvix::support
