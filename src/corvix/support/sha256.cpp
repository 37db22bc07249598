#include "corvix/support/sha256.h"

#include "corvix/support/companion_library.h"
#include "corvix/support/sha256_engine.h"

#include <cstring>
#include <stdexcept>

namespace corvix::support {
namespace {

using MakeEngine = Sha256Engine* (*)();

MakeEngine engine_factory() {
  static const auto make = reinterpret_cast<MakeEngine>(companion_entry("libcorvix_support_crypto.so", "corvix_make_sha256"));
  return make;
}

}  // namespace

struct Sha256::Impl {
  std::unique_ptr<Sha256Engine> engine;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>(Impl{std::unique_ptr<Sha256Engine>(engine_factory()())})) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { impl_->engine->update(bytes); }

std::string Sha256::hex_digest() {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string digest = impl_->engine->digest();
  std::string out;
  out.reserve(digest.size() * 2);
  for (const char c : digest) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

}  // namespace corvix::support

namespace corvix::support {

std::array<unsigned char, 32> sha256_raw(std::string_view bytes) {
  // One engine per thread, used again for every digest the thread takes:
  // setting up a digest context costs more than hashing a short key, and
  // this runs for every request that presents a key.
  thread_local std::unique_ptr<Sha256Engine> engine;
  if (!engine) engine.reset(engine_factory()());
  std::array<unsigned char, 32> out{};
  try {
    engine->update(bytes);
    engine->digest_and_restart(out.data());
  } catch (...) {
    // Whatever state it was left in, it must not leak into the next digest.
    engine.reset();
    throw;
  }
  return out;
}

}  // namespace corvix::support
