// SHA-256 digests (OpenSSL, loaded with the first digest a process takes:
// companion_library.h), as 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace corvix::support {

// Incremental digest: feed any number of pieces, then take the digest once.
// Not copyable; one object per digest.
class Sha256 {
 public:
  // Throws std::runtime_error when the digest is not available.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far. REQUIRES: called once.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of `bytes` in one call.
std::string sha256_hex(std::string_view bytes);

// The raw 32-byte digest, on a digest context each thread keeps for reuse:
// for hot paths that only compare digests. Safe from any thread.
std::array<unsigned char, 32> sha256_raw(std::string_view bytes);

}  // namespace corvix::support
