/*
 * Encodes bytes three at a time into four 6-bit digits through one routine that takes the alphabet
 * and whether to pad. Decodes URL-alphabet text by shifting digits into a bit buffer and emitting
 * each completed byte.
 */
#include "corvix/support/base64.h"

namespace corvix::support {
namespace {

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes, which is the exact padded length: 4
  // bytes reserve 8.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 0x3f];
  }
  // One or two bytes are left over: one gives two digits and two give three, followed by "==" or
  // "=" when padding. So 4 bytes end in two digits plus "==".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const unsigned group = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0u);
    out += alphabet[(group >> 18) & 0x3f];
    out += alphabet[(group >> 12) & 0x3f];
    if (left == 2) out += alphabet[(group >> 6) & 0x3f];
    if (pad) out += left == 2 ? "=" : "==";
  }
  return out;
}

int url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single digit carries only 6 bits, too few for a byte, so no encoding has a length of 4k + 1.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned group = 0;
  int bits = 0;
  for (const char c : text) {
    const int digit = url_digit(c);
    if (digit < 0) return std::nullopt;
    group = (group << 6) | static_cast<unsigned>(digit);
    bits += 6;
    // The byte is taken from the bits just above those still pending. Older bits that shift out of
    // the top of `group` are never needed again.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xff);
    }
  }
  // What is left over are the last digit's unused low bits.
  if (bits > 0 && (group & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace corvix::support
