// The peers allowed to vouch for a user through identity headers.
#include <cstdlib>

#include "corvix/mcp/gatewarden.h"
#include "corvix/support/text.h"

namespace corvix::mcp::gatewarden {

using corvix::support::IpAddress;
using corvix::support::parse_ip_address;

TrustedPeers::TrustedPeers() {
  unix_ = true;
  Network v4;
  v4.address.bytes[0] = 127;
  v4.prefix = 8;
  Network v6;
  v6.address.v6 = true;
  v6.address.bytes[15] = 1;
  v6.prefix = 128;
  networks_ = {v4, v6};
  entries_ = {"loopback", "unix"};
}

TrustedPeers TrustedPeers::parse(std::string_view list) {
  TrustedPeers peers;
  // Parsing starts from an empty trust set: only the listed entries count, and a list with no
  // entries trusts no peer.
  peers.unix_ = false;
  peers.networks_.clear();
  peers.entries_.clear();
  const TrustedPeers defaults;
  for (const std::string& written : corvix::support::split_list(list)) {
    // Entries are lower-cased first, so "Unix", "LOOPBACK" and upper-case IPv6 hex are accepted.
    const std::string entry = corvix::support::ascii_lower(written);
    peers.entries_.push_back(entry);
    if (entry == "unix") {
      peers.unix_ = true;
      continue;
    }
    if (entry == "loopback") {
      // "loopback" expands to the two default networks of a fresh TrustedPeers.
      peers.networks_.insert(peers.networks_.end(), defaults.networks_.begin(), defaults.networks_.end());
      continue;
    }
    const std::size_t slash = entry.find('/');
    // Without a slash, substr takes the whole entry, and the prefix below stays the full width: a
    // single host, /32 or /128.
    const std::optional<IpAddress> address = parse_ip_address(entry.substr(0, slash));
    if (!address) throw std::invalid_argument("trusted peer entry is not an address or network: " + entry);
    Network network{.address = *address};
    const int bits = network.address.v6 ? 128 : 32;
    network.prefix = bits;
    if (slash != std::string::npos) {
      const std::string digits = entry.substr(slash + 1);
      char* end = nullptr;
      const long prefix = std::strtol(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0' || prefix < 0 || prefix > bits) {
        throw std::invalid_argument("trusted peer entry has a bad prefix length: " + entry);
      }
      network.prefix = static_cast<int>(prefix);
    }
    peers.networks_.push_back(network);
  }
  return peers;
}

TrustedPeers TrustedPeers::from_environment() {
  const char* raw = std::getenv(TRUSTED_PEERS_ENV);
  // An unset or empty variable keeps the defaults, unlike parse on an empty list.
  if (!raw || !*raw) return TrustedPeers();
  return parse(raw);
}

bool TrustedPeers::trusts(const Json& scope) const {
  // A peer that is not named is not taken for a Unix-socket one: a TCP
  // connection whose peer address could not be read names none either.
  if (corvix::http::scope_from_unix_socket(scope)) return unix_;
  // A peer address that is missing or does not parse is never trusted.
  const std::optional<std::string> peer = corvix::http::scope_peer_address(scope);
  if (!peer) return false;
  const std::optional<IpAddress> address = parse_ip_address(*peer);
  if (!address) return false;
  for (const Network& network : networks_) {
    if (corvix::support::in_network(*address, network.address, network.prefix)) return true;
  }
  return false;
}

std::string TrustedPeers::describe() const {
  std::string out;
  for (const std::string& entry : entries_) {
    if (!out.empty()) out += ",";
    out += entry;
  }
  // Entries are joined by commas in their lower-cased form, and "(none)" stands for an empty list.
  return out.empty() ? "(none)" : out;
}

}  // namespace corvix::mcp::gatewarden
