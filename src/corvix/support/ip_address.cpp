/*
 * Reads IPv4 and IPv6 literals into a single IpAddress form and tests them against networks and
 * loopback. parse_ip_address is the entry point from text. in_network and is_loopback work on its
 * bytes, and is_loopback_host combines them with the name localhost.
 */
#include "corvix/support/ip_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "corvix/support/text.h"

namespace corvix::support {

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a NUL-terminated string, hence the copy.
  const std::string z(text);
  IpAddress address;
  in_addr a4{};
  if (inet_pton(AF_INET, z.c_str(), &a4) == 1) {
    std::memcpy(address.bytes.data(), &a4, 4);
    return address;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, z.c_str(), &a6) != 1) return std::nullopt;
  // Ten zero bytes followed by two 0xff bytes mark an IPv4-mapped address. Its last four bytes are
  // kept as the IPv4 form, and v6 stays false.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto* raw = reinterpret_cast<const unsigned char*>(&a6);
  if (std::memcmp(raw, mapped, 12) == 0) {
    std::memcpy(address.bytes.data(), raw + 12, 4);
  } else {
    address.v6 = true;
    std::memcpy(address.bytes.data(), raw, 16);
  }
  return address;
}

bool in_network(const IpAddress& address, const IpAddress& network, int prefix) {
  if (address.v6 != network.v6) return false;
  // Bits are counted from the most significant end of each byte, so bit 9 is in byte 1 with mask
  // 0x40. A prefix of 0 matches any address of the same family.
  for (int bit = 0; bit < prefix; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const auto mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((address.bytes[byte] & mask) != (network.bytes[byte] & mask)) return false;
  }
  return true;
}

bool is_loopback(const IpAddress& address) {
  if (!address.v6) return address.bytes[0] == 127;
  static const std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == one;
}

bool is_loopback_host(std::string_view host) {
  const std::string lower = ascii_lower(host);
  if (lower == "localhost" || lower == "localhost.") return true;
  std::string_view literal = host;
  // Brackets are stripped only when both are present, so "[::1]" becomes "::1".
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  const std::optional<IpAddress> address = parse_ip_address(literal);
  return address && is_loopback(*address);
}

}  // namespace corvix::support
