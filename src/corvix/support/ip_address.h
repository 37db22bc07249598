// IP addresses written as text: reading them, networks, and what counts as
// this machine (loopback).
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace corvix::support {

// An IPv4 address (its four bytes first) or an IPv6 address. An IPv4-mapped
// IPv6 address ("::ffff:127.0.0.1") is read as its IPv4 form, so a peer of
// a dual-stack socket compares like the same peer on an IPv4 one.
struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};

// The address `text` writes ("10.1.2.3", "fd00::1", without brackets);
// nullopt for anything else (names included).
std::optional<IpAddress> parse_ip_address(std::string_view text);

// True when the first `prefix` bits of `address` are those of `network`
// and both are of the same family.
bool in_network(const IpAddress& address, const IpAddress& network, int prefix);

// 127.0.0.0/8 or ::1.
bool is_loopback(const IpAddress& address);

// "localhost" (any letter case, with or without the final dot) or a
// loopback address, an IPv6 one with or without its brackets.
bool is_loopback_host(std::string_view host);

}  // namespace corvix::support
