// The peers allowed to vouch for a user through identity headers.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "corvix/mcp/gatewarden.h"
#include "corvix/support/text.h"

namespace corvix::mcp::gatewarden {

namespace {

// Reads an IPv4 or IPv6 address; an IPv4-mapped IPv6 address is read as
// its IPv4 form, so "::ffff:127.0.0.1" is loopback too.
bool read_address(const std::string& text, bool& v6, unsigned char bytes[16]) {
  in_addr a4{};
  in6_addr a6{};
  std::memset(bytes, 0, 16);
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    v6 = false;
    std::memcpy(bytes, &a4, 4);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&a6, mapped, 12) == 0) {
      v6 = false;
      std::memcpy(bytes, reinterpret_cast<const unsigned char*>(&a6) + 12, 4);
    } else {
      v6 = true;
      std::memcpy(bytes, &a6, 16);
    }
    return true;
  }
  return false;
}

bool in_network(const unsigned char* address, const unsigned char* network, int prefix) {
  for (int bit = 0; bit < prefix; ++bit) {
    const int byte = bit / 8;
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((address[byte] & mask) != (network[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

TrustedPeers::TrustedPeers() {
  unix_ = true;
  Network v4;
  v4.bytes[0] = 127;
  v4.prefix = 8;
  Network v6;
  v6.v6 = true;
  v6.bytes[15] = 1;
  v6.prefix = 128;
  networks_ = {v4, v6};
  entries_ = {"loopback", "unix"};
}

TrustedPeers TrustedPeers::parse(std::string_view list) {
  TrustedPeers peers;
  peers.unix_ = false;
  peers.networks_.clear();
  peers.entries_.clear();
  const TrustedPeers defaults;
  std::size_t start = 0;
  const std::string text(list);
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string entry = corvix::support::ascii_lower(corvix::support::trim(text.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    peers.entries_.push_back(entry);
    if (entry == "unix") {
      peers.unix_ = true;
      continue;
    }
    if (entry == "loopback") {
      peers.networks_.insert(peers.networks_.end(), defaults.networks_.begin(), defaults.networks_.end());
      continue;
    }
    const std::size_t slash = entry.find('/');
    Network network;
    if (!read_address(entry.substr(0, slash), network.v6, network.bytes)) {
      throw std::invalid_argument("trusted peer entry is not an address or network: " + entry);
    }
    const int bits = network.v6 ? 128 : 32;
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
  if (!raw || !*raw) return TrustedPeers();
  return parse(raw);
}

bool TrustedPeers::trusts(const Json& scope) const {
  const auto client = scope.find("client");
  if (client == scope.end() || client->is_null()) return unix_;
  if (!client->is_array() || client->empty() || !(*client)[0].is_string()) return false;
  bool v6 = false;
  unsigned char bytes[16];
  if (!read_address((*client)[0].get<std::string>(), v6, bytes)) return false;
  for (const Network& network : networks_) {
    if (network.v6 == v6 && in_network(bytes, network.bytes, network.prefix)) return true;
  }
  return false;
}

std::string TrustedPeers::describe() const {
  std::string out;
  for (const std::string& entry : entries_) {
    if (!out.empty()) out += ",";
    out += entry;
  }
  return out.empty() ? "(none)" : out;
}

}  // namespace corvix::mcp::gatewarden
