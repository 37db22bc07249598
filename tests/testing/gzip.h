// Bodies with a gzip content encoding, for peers whose small compressed
// reply expands to a large one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvix::testing {

// The gzip stream of `prefix`, then `padding` copies of `pad`, then
// `suffix`; built in pieces, so a reply that expands to gigabytes costs
// only its compressed size (about a thousandth).
std::string gzip_padded(std::string_view prefix, std::uint64_t padding, char pad, std::string_view suffix);

}  // namespace corvix::testing
