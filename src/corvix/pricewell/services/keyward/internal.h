// What the files of a job run share: the values of one job and of the
// attempt that got its response, the credential side of the loop, and the
// provider calls made from the loop's blocking pool.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "corvix/pricewell/api/scenarios.h"
#include "corvix/pricewell/services/keyward.h"
#include "corvix/support/secret_mask.h"

namespace corvix::pricewell::services::keyward {

// The settled values of one job; `warnings` grows through the whole run.
struct PricewellKeyward::Job {
  std::string export_format;
  const api::scenarios::ScenarioDefinition* scenario = nullptr;
  std::string site;
  std::string job_id;
  std::filesystem::path root_dir;
  std::filesystem::path params_path;
  std::filesystem::path raw_path;
  std::filesystem::path result_path;
  Json normalized_params;
  std::optional<std::int64_t> estimated_tokens;
  std::int64_t reserve_tokens = 0;
  Json warnings = Json::array();
  // The configured keys, the caller's JWT and session id: masked out of
  // everything the job writes or returns.
  support::SecretMask secrets;
};

// What the attempt that got the response leaves to the completion.
struct PricewellKeyward::Response {
  Json before_status = Json::object();  // after any refill wait
  Json before_quota = Json::object();
  Json raw_response;
  Json after_status = Json::object();
};

enum class PricewellKeyward::AttemptEnd { response, rotate };

// The credential side of one loop: the accounts given up, the error that
// gave up the last one, and the guards that end the loop when the provider
// keeps handing out credentials.
class PricewellKeyward::Rotation {
 public:
  // The keys of the credentials taken, and with the first one every key the
  // provider knows, go into `secrets`.
  Rotation(ApiKeyProvider& provider, support::SecretMask& secrets) : provider_(provider), secrets_(secrets) {}

  // The next credential. When none is left, rethrows the error that gave up
  // the last account (the provider's PricewellConfigError when none was):
  // the provider has none, hands out an account already given up, or this
  // would be one credential more than the provider's accounts plus one.
  Task<PricewellApiKey> next();

  // Gives the credential's account up because of `error`. std::invalid_argument
  // when its account id is no integer.
  void give_up(const PricewellApiKey& credential, std::exception_ptr error);

  // An attempt with `credential` ended with `failure`. A PricewellApiError
  // is reported to the provider and, when it may rotate, gives the account
  // up: the caller goes on with the next credential. Anything else, and an
  // API error that does not rotate, is rethrown.
  Task<void> settle_failure(const PricewellApiKey& credential, std::exception_ptr failure);

 private:
  ApiKeyProvider& provider_;
  support::SecretMask& secrets_;
  bool keys_known_ = false;
  std::set<std::int64_t> attempted_;
  std::exception_ptr last_error_;
  std::size_t taken_ = 0;
  // Asked once the first account was given up.
  std::optional<std::optional<std::size_t>> account_count_;
};

namespace detail {

// Sleeps on the event loop (runtime::sleep_for); waits beyond a billion
// seconds are cut to that.
RefillSleeper loop_sleeper();

// Makes the job directory `dir` and its missing parents (mode 0755, never
// writable by group or others whatever the umask) without following a link
// at `dir` itself: PricewellConfigError naming `job_id` when a link or
// another file holds its name or, with `new_only`, when the directory exists
// already, and PricewellConfigError when the directory is not this user's or
// group or others may write it; std::system_error for any other failure.
void make_job_directory(const std::filesystem::path& dir, std::string_view job_id, bool new_only);

// PricewellConfigError when the request's job id, site, output directory or
// a name or text of its parameters (at any depth) is not valid UTF-8; the
// message shows the bad bytes escaped.
void require_utf8_request(const PricewellScenarioRequest& request);

// The exception `failure` holds as an E, or nullptr. The object lives as
// long as `failure` does.
template <class E>
const E* exception_as(const std::exception_ptr& failure) {
  if (!failure) return nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const E& error) {
    return &error;
  } catch (...) {
    return nullptr;
  }
}

// Rethrows `failure`; a PricewellApiError whose message holds a secret of
// `secrets` as a copy with them masked (its cause left behind).
[[noreturn]] void rethrow_masked(std::exception_ptr failure, const support::SecretMask& secrets);

// The provider's reports, made on the blocking pool.
Task<void> report_success(ApiKeyProvider& provider, const PricewellApiKey& credential, Json quota);
Task<void> report_failure(ApiKeyProvider& provider, const PricewellApiKey& credential, std::exception_ptr failure,
                          std::optional<Json> quota);

}  // namespace detail
}  // namespace corvix::pricewell::services::keyward
