#include "corvix/support/sha256.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvix::support {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  const std::string text = "path/a.js|12|1700000000000000000\n中文/b.vue|0|1";
  Sha256 digest;
  for (std::size_t i = 0; i < text.size(); i += 7) digest.update(std::string_view(text).substr(i, 7));
  digest.update("");
  EXPECT_EQ(digest.hex_digest(), sha256_hex(text));
}

std::string raw_hex(const std::array<unsigned char, 32>& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : raw) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

// The raw digest reuses one engine per thread: each digest must start
// afresh whatever came before it, on every thread.
TEST(Sha256, RawDigestsInTurnAreEachOfTheirOwnText) {
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(raw_hex(sha256_raw("abc")), sha256_hex("abc"));
    EXPECT_EQ(raw_hex(sha256_raw("")), sha256_hex(""));
    EXPECT_EQ(raw_hex(sha256_raw(std::string(200, 'k'))), sha256_hex(std::string(200, 'k')));
  }
  std::string other_thread;
  std::thread([&] { other_thread = raw_hex(sha256_raw("abc")); }).join();
  EXPECT_EQ(other_thread, sha256_hex("abc"));
}

}  // namespace
}  // namespace corvix::support
