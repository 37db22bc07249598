/*
 * Checks base64_encode against fixed vectors, including bytes that are not UTF-8 and an embedded
 * zero. It also checks the URL-safe base64url pair, whose decoder returns std::nullopt for any
 * text that is not the exact unpadded encoding of some bytes.
 */
#include "corvix/support/base64.h"

#include <gtest/gtest.h>

namespace corvix::support {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"用户:tök", "55So5oi3OnTDtms="},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
  // 300 input bytes give 400 characters, which is long enough that an encoder wrapping its lines
  // would have put a newline in the output.
  EXPECT_EQ(base64_encode(std::string(300, 'x')).find('\n'), std::string::npos);
}

TEST(Base64Url, RoundTripsWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},       {"f", "Zg"},         {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {std::string("\0\xff\xfe\xfb", 4), "AP_--w"}, {"{\"alg\":\"HS256\"}", "eyJhbGciOiJIUzI1NiJ9"},
  };
  // These four bytes produce both '_' and '-', where the standard alphabet would write '/' and
  // '+'.
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text) << text;
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
}

TEST(Base64Url, RefusesEveryOtherText) {
  // Padding, the standard alphabet's "+" and "/", white space, an impossible
  // length, and unused bits set (so one byte string has one text only).
  for (const char* text : {"Zg==", "Zm8=", "AP/+", "Zm 9v", "Z", "Zm9vY", "Zh", "Zm9"}) {
    // "Zh" and "Zm9" differ from the valid "Zg" and "Zm8" only in the unused low bits of their
    // last character.
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace corvix::support
