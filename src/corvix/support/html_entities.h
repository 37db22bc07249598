// The named character references of HTML ("&amp;", "&eacute", "&NotEqualTilde;").
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvix::support {

// The longest reference name, ";" included.
inline constexpr std::size_t kLongestReferenceName = 32;

struct NamedReference {
  std::size_t length;     // bytes of the name matched, ";" included when matched
  std::string_view text;  // the replacement, UTF-8
};

// The longest reference name that `text` starts with (the text after "&"),
// or nothing. Legacy names such as "amp" match without their ";".
std::optional<NamedReference> match_named_reference(std::string_view text);

}  // namespace corvix::support
