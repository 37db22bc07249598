/*
 * Checks hmac_sha256 against known MACs, compared as lower-case hex. Also checks
 * constant_time_equal on byte strings with embedded zeros and different lengths.
 */
#include "corvix/support/hmac_sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace corvix::support {
namespace {

// Writes two characters per byte, high nibble first, so the 32-byte MAC becomes 64 characters.
std::string hex(const std::array<unsigned char, 32>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block), and the
// empty key and message.
TEST(HmacSha256, KnownMacs) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
}

TEST(ConstantTimeEqual, ComparesWholeByteStrings) {
  EXPECT_TRUE(constant_time_equal("", ""));
  // Embedded zero bytes take part in the comparison; it does not stop at a null.
  EXPECT_TRUE(constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
  // Strings of different length are unequal even when one is a prefix of the other.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("xbc", "abc"));
}

}  // namespace
}  // namespace corvix::support
