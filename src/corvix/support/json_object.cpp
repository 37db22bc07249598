/*
 * Computes the keyed 64-bit hash that large JSON objects use for their member index. The secret is
 * drawn lazily at the first hash, then shared by every later call. Each full 8-byte block gets one
 * mixing round; the tail and length get one more, and three rounds finish.
 */
#include "corvix/support/json_object.h"

#include <sys/random.h>

#include <cstring>
#include <random>

namespace corvix::support::json_object_detail {
namespace {

struct Secret {
  std::uint64_t k0;
  std::uint64_t k1;
};

// Drawn once per process. Without the kernel's randomness (a sandbox without
// getrandom) the standard library's source serves; either way the keys of a
// document sent from outside cannot be chosen to collide.
Secret draw_secret() {
  Secret secret{};
  // Only a full read of both keys is used; a short read or a failure falls back to
  // std::random_device, two draws per key.
  if (::getrandom(&secret, sizeof secret, 0) == static_cast<ssize_t>(sizeof secret)) return secret;
  std::random_device device;
  secret.k0 = (std::uint64_t{device()} << 32) | device();
  secret.k1 = (std::uint64_t{device()} << 32) | device();
  return secret;
}

const Secret& secret() {
  // A function-local static is initialised once, even under concurrent first calls.
  static const Secret value = draw_secret();
  return value;
}

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

std::uint64_t hash_key(std::string_view key) noexcept {
  const Secret& s = secret();
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ s.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ s.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ s.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ s.k1;

  const char* p = key.data();
  std::size_t left = key.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t m;
    // memcpy avoids unaligned reads; the host's byte order decides the value of m.
    std::memcpy(&m, p, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The length's low byte goes in the top byte and the remaining 0 to 7 bytes go below it. A
  // 3-byte key gives 3 in byte 7 and its bytes in bytes 0 to 2; a 264-byte key also stores 8
  // there.
  std::uint64_t last = static_cast<std::uint64_t>(key.size()) << 56;
  for (std::size_t i = 0; i < left; ++i) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;

  // Finalisation flips the low byte of v2 before the last three rounds.
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace corvix::support::json_object_detail
