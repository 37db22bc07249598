// What support asks of ICU, in a companion module of its own
// (libcorvix_support_icu.so, companion_library.h): loading ICU's libraries
// costs every command about 0.4 ms, and most commands never meet text
// beyond ASCII that needs them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvix/support/export.h"

namespace corvix::support {

struct UnicodeEngine {
  // The full lower- or upper-case mapping of valid UTF-8. Throws
  // std::runtime_error when ICU fails.
  std::string (*lower)(std::string_view utf8);
  std::string (*upper)(std::string_view utf8);
  // Whether `c` is a letter or a number (general categories L* and N*).
  bool (*is_letter_or_number)(char32_t c);
  // 0 to 9 for a decimal digit (category Nd) of any script; -1 otherwise.
  int (*decimal_digit)(char32_t c);
  // `bytes` in the named character set as UTF-8, undecodable bytes as
  // U+FFFD; nothing when ICU knows no such set or fails.
  std::optional<std::string> (*decode)(std::string_view bytes, const std::string& charset);
};

// The module's one exported entry.
extern "C" CORVIX_EXPORT const UnicodeEngine* corvix_unicode_engine();

// The engine, loaded with the first call. Thread-safe; throws
// std::runtime_error when the companion cannot be loaded.
const UnicodeEngine& unicode_engine();

}  // namespace corvix::support
