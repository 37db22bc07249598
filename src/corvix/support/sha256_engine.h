// What Sha256 forwards to: OpenSSL's digest, in a companion module of its
// own (libcorvix_support_crypto.so, companion_library.h), so that only a
// command that takes a digest maps libcrypto.
#pragma once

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

}  // namespace corvix::support
