// The OpenSSL side of Sha256 and hmac_sha256 (sha256_engine.h).
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include "corvix/support/sha256_engine.h"

namespace corvix::support {
namespace {

// Fetched once: looking SHA-256 up by name for every digest costs more
// than hashing a short text.
const EVP_MD* sha256_algorithm() {
  // The fetch runs once, in a static initializer; when it yields null, the built-in SHA-256 method
  // is used instead, and either is kept for the process's life.
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

class OpensslSha256 : public Sha256Engine {
 public:
  OpensslSha256() : ctx_(EVP_MD_CTX_new()) {
    // A context that fails to initialize is freed here before throwing, because the destructor
    // does not run when a constructor throws.
    if (!ctx_ || EVP_DigestInit_ex(ctx_, sha256_algorithm(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  ~OpensslSha256() override { EVP_MD_CTX_free(ctx_); }
  OpensslSha256(const OpensslSha256&) = delete;
  OpensslSha256& operator=(const OpensslSha256&) = delete;

  void update(std::string_view bytes) override {
    // Empty input is skipped, so an empty view never reaches OpenSSL.
    if (!bytes.empty() && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1)
      throw std::runtime_error("SHA-256 update failed");
  }

  std::string digest() override {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
  }

  void digest_and_restart(unsigned char* out) override {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Any length other than 32 is rejected, since exactly 32 bytes are copied to `out`.
    if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1 || length != 32) throw std::runtime_error("SHA-256 final failed");
    std::memcpy(out, digest, 32);
    // Reinitializing the same context lets one engine serve the next digest, which the per-thread
    // engine of sha256_raw depends on.
    if (EVP_DigestInit_ex(ctx_, sha256_algorithm(), nullptr) != 1) throw std::runtime_error("SHA-256 is not available");
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// The caller owns the new engine; a failed setup throws std::runtime_error out of the constructor.
extern "C" Sha256Engine* corvix_make_sha256() { return new OpensslSha256(); }

extern "C" int corvix_hmac_sha256(const char* key, std::size_t key_size, const char* data, std::size_t data_size,
                                  unsigned char* out) {
  unsigned int length = 0;
  // OpenSSL takes an int key length; a null key pointer with length 0 is
  // its empty key.
  static const unsigned char empty = 0;
  const void* key_bytes = key_size ? static_cast<const void*>(key) : static_cast<const void*>(&empty);
  // A key too long for OpenSSL's int length fails with 1.
  if (key_size > static_cast<std::size_t>(INT_MAX)) return 1;
  if (!HMAC(sha256_algorithm(), key_bytes, static_cast<int>(key_size), reinterpret_cast<const unsigned char*>(data),
            data_size, out, &length))
    return 1;
  // Returns 0 only for a full 32-byte MAC.
  return length == 32 ? 0 : 1;
}

}  // namespace corvix::support
