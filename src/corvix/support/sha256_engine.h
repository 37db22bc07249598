// The entries of the crypto companion (libcorvix_support_crypto.so,
// companion_library.h): what Sha256 and hmac_sha256 forward to, OpenSSL in
// a module of its own so that only a command that takes a digest or a MAC
// maps libcrypto.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "corvix/support/export.h"

namespace corvix::support {

class Sha256Engine {
 public:
  virtual ~Sha256Engine() = default;
  virtual void update(std::string_view bytes) = 0;
  // The 32 bytes of the digest. REQUIRES: called once.
  virtual std::string digest() = 0;
  // Writes the 32 bytes of the digest to `out` and starts a new digest, so
  // that one engine serves any number of digests in turn.
  virtual void digest_and_restart(unsigned char* out) = 0;
};

// The module's one exported entry; the caller owns the result. Throws
// std::runtime_error when OpenSSL has no SHA-256.
extern "C" CORVIX_EXPORT Sha256Engine* corvix_make_sha256();

// The HMAC-SHA256 of `data` under `key` into the 32 bytes at `out`; 0 on
// success. Plain C types: it is found by name.
extern "C" CORVIX_EXPORT int corvix_hmac_sha256(const char* key, std::size_t key_size, const char* data,
                                                std::size_t data_size, unsigned char* out);
using HmacSha256Entry = int (*)(const char*, std::size_t, const char*, std::size_t, unsigned char*);

}  // namespace corvix::support
