/*
 * Checks that companion shared libraries are loaded on demand. Making an HttpClient maps the
 * curl-based transport library and libcurl into the process. companion_entry looks up a named
 * symbol in a named library; it gives the same pointer each time and throws std::runtime_error for
 * a missing library or entry.
 */
#include "corvix/support/companion_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "corvix/support/http_client.h"

namespace corvix::support {
namespace {

// Returns the process's memory map as text, which is searched for library file names.
std::string own_maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CompanionLibrary, TheHttpTransportIsMappedOnceAClientIsMade) {
  HttpClient client;
  EXPECT_NE(own_maps().find("libcorvix_support_http_curl.so"), std::string::npos);
  EXPECT_NE(own_maps().find("libcurl"), std::string::npos);
}

TEST(CompanionLibrary, EntriesAreFoundAndFailuresNamed) {
  EXPECT_NE(companion_entry("libcorvix_support_crypto.so", "corvix_make_sha256"), nullptr);
  EXPECT_EQ(companion_entry("libcorvix_support_crypto.so", "corvix_make_sha256"),
            companion_entry("libcorvix_support_crypto.so", "corvix_make_sha256"));
  try {
    companion_entry("libcorvix_support_missing.so", "entry");
    FAIL();
  } catch (const std::runtime_error& e) {
    // The error message names the library that could not be loaded.
    EXPECT_NE(std::string(e.what()).find("libcorvix_support_missing.so"), std::string::npos);
  }
  EXPECT_THROW(companion_entry("libcorvix_support_crypto.so", "no_such_entry"), std::runtime_error);
}

}  // namespace
}  // namespace corvix::support
