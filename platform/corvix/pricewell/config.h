// Settings of the product-data package, read from the environment.
//
// Each setting takes the variable below when it is set and not blank, else
// its default. load_settings() checks every value it reads and refuses a bad
// one with PricewellConfigError naming the variable; it never reads the
// accounts themselves (see accounts.h), so settings load without any key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvix::pricewell::config {

inline constexpr std::string_view OUTPUT_DIR_ENV = "CORVIX_PRICEWELL_OUTPUT_DIR";
inline constexpr std::string_view RESERVE_TOKENS_ENV = "CORVIX_PRICEWELL_RESERVE_TOKENS";
inline constexpr std::string_view BASE_URL_ENV = "CORVIX_PRICEWELL_BASE_URL";
inline constexpr std::string_view ACCOUNTS_FILE_ENV = "CORVIX_PRICEWELL_ACCOUNTS_FILE";
inline constexpr std::string_view API_KEYS_ENV = "CORVIX_PRICEWELL_API_KEYS";
inline constexpr std::string_view MAX_REFILL_WAIT_ENV = "CORVIX_PRICEWELL_MAX_REFILL_WAIT_SECONDS";
inline constexpr std::string_view MAX_REPLY_BYTES_ENV = "CORVIX_PRICEWELL_MAX_REPLY_BYTES";

// A leading "~" is the home directory of the user who runs the process.
inline constexpr std::string_view DEFAULT_OUTPUT_DIR = "~/.corvix/pricewell/jobs";
inline constexpr std::int64_t DEFAULT_RESERVE_TOKENS = 0;
inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.pricewell.com";
inline constexpr double DEFAULT_REQUEST_TIMEOUT_SECONDS = 30.0;
inline constexpr double DEFAULT_MAX_REFILL_WAIT_SECONDS = 15 * 60;
// A reply of a million products is about 150 MB of JSON.
inline constexpr std::uint64_t DEFAULT_MAX_REPLY_BYTES = 512ull * 1024 * 1024;

struct PricewellSettings {
  // Directory under which job directories are made (a leading "~" of the
  // variable already expanded).
  std::filesystem::path output_dir;
  // Tokens a job keeps back by default when it checks the quota.
  std::int64_t reserve_tokens = DEFAULT_RESERVE_TOKENS;
  // The API's base URL, checked by checked_base_url(), without a final "/".
  std::string base_url = std::string(DEFAULT_BASE_URL);
  // Where the accounts come from: the file when set, else the variable's
  // text. The text is a secret: never shown, logged or written anywhere.
  std::optional<std::filesystem::path> accounts_file;
  std::optional<std::string> api_keys;
  // Limit of one API call, connection included.
  double request_timeout_seconds = DEFAULT_REQUEST_TIMEOUT_SECONDS;
  // The longest a job waits for its account's tokens to refill: a refill
  // time the API gives beyond it (or one that is endless) is cut to it.
  double max_refill_wait_seconds = DEFAULT_MAX_REFILL_WAIT_SECONDS;
  // The largest reply body of one API call (decoded); a larger one fails
  // the call as it arrives instead of filling the memory.
  std::uint64_t max_reply_bytes = DEFAULT_MAX_REPLY_BYTES;
};

// Reads the settings from the environment. Throws PricewellConfigError for a
// reserve that is not a whole number of 0 or more, a refill-wait limit that
// is not a finite number of seconds of 0 or more, a reply limit that is not
// a whole number of bytes of 1 or more, and for a base URL that
// checked_base_url() refuses.
PricewellSettings load_settings();

// The base URL without a final "/", when it is an absolute http or https URL
// with a host and without user information, query or fragment. Plain http
// only to a loopback host (localhost, 127.0.0.0/8, ::1): the API key travels
// in a request header, which must not cross a network in the clear. Throws
// PricewellConfigError otherwise, whose message shows the URL without its
// user information, query and fragment (they may hold a key).
std::string checked_base_url(std::string_view url);

}  // namespace corvix::pricewell::config
