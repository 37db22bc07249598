// API accounts of the product-data package and the provider that hands out
// their credentials.
//
// Accounts come from the accounts file named by the settings (a JSON
// document; it must be a regular file that only its owner may read or
// write, mode 0600 or narrower) or, when no file is named, from the text of
// CORVIX_PRICEWELL_API_KEYS. Both hold either the same JSON document or, in
// the variable only, bare keys separated by commas, semicolons or white
// space (account ids 1, 2, ... by position). The document:
//
//   {"accounts": [{"account_id": 1, "label": "main", "api_key": "..."}, ...]}
//
// (or the list alone). `api_key` is required, not blank and free of control
// characters (it goes into a header line as it is); `account_id` is
// an integer of 0 or more, or a text of digits, unique in the document;
// `label` is text. A key is never part of an error message, a public record
// or anything else this package writes. A file larger than
// MAX_ACCOUNTS_FILE_BYTES is refused before any of it is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvix/pricewell/config.h"
#include "corvix/support/json.h"

namespace corvix::pricewell::accounts {

using Json = ::corvix::support::Json;

// The largest accounts file read: the cap of the other credential file a
// job reads (the login's session file), room for thousands of accounts.
inline constexpr std::uint64_t MAX_ACCOUNTS_FILE_BYTES = 1024 * 1024;

struct PricewellApiKey {
  std::string api_key;             // secret
  Json account_id = nullptr;       // null, an integer, or a text of digits
  std::optional<std::string> label;

  // {"account_id", "label"}: what may be shown and stored; never the key.
  Json to_public_dict() const;
};

// The source of credentials a job manager draws from. Calls are plain
// blocking calls and must not suspend; implementations may be shared by
// concurrent jobs.
class ApiKeyProvider {
 public:
  virtual ~ApiKeyProvider() = default;

  // A credential. With `exclude_account_ids` (only when supports_rotation()),
  // never one whose account id, as an integer, is in the set. Throws
  // PricewellConfigError when none is left.
  virtual PricewellApiKey get_default(const std::set<std::int64_t>* exclude_account_ids = nullptr) = 0;

  // True when the provider takes failure reports and so lets a caller move
  // on to another account.
  virtual bool supports_rotation() const { return false; }

  // How many accounts the provider hands out, when it knows; a caller that
  // rotates over them never needs more than this many credentials plus one
  // request that finds none left. Errors as get_default() (the accounts may
  // be read here first).
  virtual std::optional<std::size_t> account_count() { return std::nullopt; }

  // The key of every account the provider may hand out, so that a caller can
  // mask them all out of what it shows or stores (a reply may quote another
  // account's key); empty when it cannot tell. Errors as get_default().
  virtual std::vector<std::string> known_api_keys() { return {}; }

  // The credential worked; `quota` holds the quota fields of the reply.
  virtual void report_success(const PricewellApiKey& credential, const Json& quota);
  // The credential failed with `error`; `quota` when the failure was a short
  // quota.
  virtual void report_failure(const PricewellApiKey& credential, const std::exception& error,
                              const std::optional<Json>& quota);
};

// Reads the accounts the settings name, in their order. Throws
// PricewellConfigError when none are named, when the file is missing, not a
// regular file, open to others than its owner, or not a valid document, and
// for an entry without key, with a bad or repeated account id or with a
// repeated key.
std::vector<PricewellApiKey> load_accounts(const config::PricewellSettings& settings);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct ProviderOptions {
  // How long an account that failed is passed over while others are usable.
  std::chrono::milliseconds cooldown{60'000};
  // Tests fix "now"; the steady clock when empty.
  Clock clock;
};

// The provider of the settings' accounts. Accounts are read at the first
// get_default(), not at construction, so a provider (and the job manager
// holding it) can be built where no account is configured. The first
// account in configured order that is neither excluded nor cooling down
// after a failure is handed out; when every remaining one is cooling down,
// the one whose cooldown ends first. A success ends an account's cooldown.
// Thread-safe.
class PricewellApiKeyProvider : public ApiKeyProvider {
 public:
  explicit PricewellApiKeyProvider(config::PricewellSettings settings, ProviderOptions options = {});

  PricewellApiKey get_default(const std::set<std::int64_t>* exclude_account_ids = nullptr) override;
  bool supports_rotation() const override { return true; }
  std::optional<std::size_t> account_count() override;
  std::vector<std::string> known_api_keys() override;
  void report_success(const PricewellApiKey& credential, const Json& quota) override;
  void report_failure(const PricewellApiKey& credential, const std::exception& error,
                      const std::optional<Json>& quota) override;

 private:
  struct Account {
    PricewellApiKey key;
    std::optional<std::int64_t> id;
    std::chrono::steady_clock::time_point cooling_until{};
  };
  std::chrono::steady_clock::time_point now() const;
  // Reads the accounts at the first call. REQUIRES: mutex_ held.
  std::vector<Account>& accounts();
  Account* find(const PricewellApiKey& credential);

  config::PricewellSettings settings_;
  ProviderOptions options_;
  std::mutex mutex_;
  std::optional<std::vector<Account>> accounts_;
};

// The integer value of an account id (an integer, or a text of digits with
// white space around it allowed); absent for null. Throws
// std::invalid_argument for anything else.
std::optional<std::int64_t> account_id_value(const Json& account_id);

}  // namespace corvix::pricewell::accounts
