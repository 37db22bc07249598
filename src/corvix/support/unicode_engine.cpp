/*
 * Fetches the engine from the ICU companion module on first use; the function-local static lets
 * later calls, from any thread, reuse it.
 */
#include "corvix/support/unicode_engine.h"

#include "corvix/support/companion_library.h"

namespace corvix::support {

const UnicodeEngine& unicode_engine() {
  using Entry = const UnicodeEngine* (*)();
  static const UnicodeEngine* engine =
      reinterpret_cast<Entry>(companion_entry("libcorvix_support_icu.so", "corvix_unicode_engine"))();
  return *engine;
}

}  // namespace corvix::support
