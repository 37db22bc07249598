/*
 * Takes credentials from an API key provider, reads token status with rotation across accounts,
 * and turns status replies into quota objects. Rotation::next hands out credentials,
 * settle_failure reports an API error to the provider and then either rethrows it or gives the
 * account up, and token_status loops over the two until one call succeeds. Each key taken, and
 * every key the provider knows, goes into a SecretMask that masks the returned object and, through
 * rethrow_masked, the message of an API error that ends the loop. Provider calls (count,
 * credential, known keys, reports) run on the blocking pool.
 */
#include <algorithm>
#include <stdexcept>

#include "corvix/support/runtime/cancelled.h"
#include "internal.h"

namespace corvix::pricewell::services::keyward {
namespace {

using domain::PricewellApiError;
using domain::PricewellConfigError;
using support::runtime::run_blocking;

// The only members extract_quota copies; any other member of a status is dropped.
constexpr std::array<std::string_view, 6> kQuotaFields{"tokensLeft",     "refillIn",           "refillRate",
                                                       "tokensConsumed", "tokenFlowReduction", "timestamp"};

void require_status(const Json& reply) {
  // Null passes (it stands for "no status"); an array, string, number or boolean throws.
  if (!reply.is_object() && !reply.is_null())
    throw std::invalid_argument(std::string("a token status must be an object or null, not ") + reply.type_name());
}

// The account id as an integer when it converts, else nothing.
std::optional<std::int64_t> convertible_account_id(const PricewellApiKey& credential) {
  // Only std::invalid_argument from the conversion becomes nothing; any other exception
  // propagates.
  try {
    return accounts::account_id_value(credential.account_id);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace

// For example {"tokensLeft": 5, "foo": 1} gives {"tokensLeft": 5}; null gives {}, and an absent
// field stays absent rather than becoming null.
Json extract_quota(const Json& payload) {
  require_status(payload);
  Json out = Json::object();
  if (payload.is_null()) return out;
  for (std::string_view key : kQuotaFields)
    if (const auto it = payload.find(key); it != payload.end()) out[std::string(key)] = *it;
  return out;
}

bool _provider_supports_rotation(const ApiKeyProvider& provider) { return provider.supports_rotation(); }

PricewellApiKey _get_provider_credential(ApiKeyProvider& provider,
                                         const std::set<std::int64_t>& attempted_account_ids) {
  // A rotating provider is told which accounts were given up so it can skip them; next still ends
  // the loop if one of them comes back.
  if (_provider_supports_rotation(provider)) return provider.get_default(&attempted_account_ids);
  return provider.get_default();
}

bool _can_rotate_credential(const ApiKeyProvider& provider, const PricewellApiKey& credential,
                            const PricewellApiError& error) {
  // Giving up needs an account id to record, so a credential without one never rotates; the error
  // code must also be one of ROTATION_CODES.
  if (!_provider_supports_rotation(provider) || credential.account_id.is_null()) return false;
  return std::find(ROTATION_CODES.begin(), ROTATION_CODES.end(), error.code()) != ROTATION_CODES.end();
}

void _report_provider_success(ApiKeyProvider& provider, const PricewellApiKey& credential, const Json& quota) {
  provider.report_success(credential, quota);
}

void _report_provider_failure(ApiKeyProvider& provider, const PricewellApiKey& credential, const std::exception& error,
                              const std::optional<Json>& quota) {
  // Taking failure reports is what rotation means for a provider.
  if (_provider_supports_rotation(provider)) provider.report_failure(credential, error, quota);
}

void _append_token_status_warning(Json& warnings, const PricewellApiError& error) {
  if (!warnings.is_array()) throw std::invalid_argument("warnings must be an array");
  Json warning = Json::object();
  warning["stage"] = "token_status";
  warning["message"] = TOKEN_STATUS_MESSAGE;
  warning["error"] = error.to_dict();
  warnings.push_back(std::move(warning));
}

// A PricewellApiError becomes a token_status warning and an empty object, so the run goes on
// without a status; other exceptions propagate, and a reply that is neither object nor null throws
// std::invalid_argument.
Task<Json> _safe_token_status(api::PricewellApiClient& client, Json& warnings) {
  std::exception_ptr failure;
  Json reply;
  try {
    reply = co_await client.token_status();
  } catch (const PricewellApiError&) {
    failure = std::current_exception();
  }
  if (failure) {
    // The pointer stays valid because `failure` still holds the exception.
    _append_token_status_warning(warnings, *detail::exception_as<PricewellApiError>(failure));
    co_return Json::object();
  }
  require_status(reply);
  co_return reply;
}

namespace detail {

Task<void> report_success(ApiKeyProvider& provider, const PricewellApiKey& credential, Json quota) {
  // The lambda captures by reference; `quota`, taken by value, lives in the coroutine frame across
  // the await.
  auto report = [&] { _report_provider_success(provider, credential, quota); };
  co_await run_blocking(std::move(report));
}

Task<void> report_failure(ApiKeyProvider& provider, const PricewellApiKey& credential, std::exception_ptr failure,
                          std::optional<Json> quota) {
  const std::exception* error = exception_as<std::exception>(failure);
  // A failure that is no std::exception is not reported.
  if (error == nullptr) co_return;
  auto report = [&] { _report_provider_failure(provider, credential, *error, quota); };
  co_await run_blocking(std::move(report));
}

void rethrow_masked(std::exception_ptr failure, const support::SecretMask& secrets) {
  const auto* error = exception_as<PricewellApiError>(failure);
  if (error == nullptr) std::rethrow_exception(failure);
  std::string message = error->message();
  // Non-API errors, and API errors whose message holds no secret, are rethrown unchanged; a
  // changed message is rethrown as a new error with the same code, status and retry-after.
  if (!secrets.mask(message)) std::rethrow_exception(failure);
  throw PricewellApiError(error->code(), std::move(message),
                          {.status_code = error->status_code(), .retry_after_seconds = error->retry_after_seconds()});
}

}  // namespace detail

Task<PricewellApiKey> PricewellKeyward::Rotation::next() {
  // The guards apply only once an account was given up.
  if (last_error_) {
    // Asked at most once: the outer optional records that the count was asked, the inner one the
    // provider's answer, which may be none.
    if (!account_count_) {
      auto count = [this] { return provider_.account_count(); };
      account_count_ = co_await run_blocking(std::move(count));
    }
    // N accounts take at most N credentials and one request that finds none
    // left; a provider that goes on is not asked again.
    if (*account_count_ && taken_ > **account_count_) std::rethrow_exception(last_error_);
  }
  // Counted before taking. With 2 accounts: calls see taken_ 0, 1, 2 and pass; the fourth sees 3 >
  // 2 and rethrows.
  ++taken_;
  std::exception_ptr none_left;
  PricewellApiKey credential;
  try {
    auto take = [this] { return _get_provider_credential(provider_, attempted_); };
    credential = co_await run_blocking(std::move(take));
  } catch (const PricewellConfigError&) {
    none_left = std::current_exception();
  }
  // The error that gave up the last account wins over the provider's, so the caller sees why the
  // last account failed.
  if (none_left) std::rethrow_exception(last_error_ ? last_error_ : none_left);
  if (last_error_) {
    const auto id = convertible_account_id(credential);
    // A repeated account ends the loop; an id that does not convert is not checked.
    if (id && attempted_.contains(*id)) std::rethrow_exception(last_error_);
  }
  // Added before returning, so any later output or error message holding the key is masked.
  secrets_.add(credential.api_key);
  if (!keys_known_) {
    auto known = [this] { return provider_.known_api_keys(); };
    const std::vector<std::string> keys = co_await run_blocking(std::move(known));
    secrets_.add(keys);
    keys_known_ = true;
  }
  co_return credential;
}

void PricewellKeyward::Rotation::give_up(const PricewellApiKey& credential, std::exception_ptr error) {
  const auto id = accounts::account_id_value(credential.account_id);
  if (!id) throw std::invalid_argument("a credential without account id cannot be given up");
  attempted_.insert(*id);
  last_error_ = std::move(error);
}

Task<void> PricewellKeyward::Rotation::settle_failure(const PricewellApiKey& credential, std::exception_ptr failure) {
  const auto* error = detail::exception_as<PricewellApiError>(failure);
  if (error == nullptr) std::rethrow_exception(failure);
  co_await detail::report_failure(provider_, credential, failure, std::nullopt);
  if (!_can_rotate_credential(provider_, credential, *error)) std::rethrow_exception(failure);
  give_up(credential, std::move(failure));
}

std::shared_ptr<api::PricewellApiClient> PricewellKeyward::make_api_client(const PricewellApiKey& credential) const {
  api::ApiClientOptions options{.api_key = credential.api_key, .settings = settings_, .http = nullptr};
  return std::make_shared<api::PricewellApiClient>(std::move(options));
}

Task<Json> PricewellKeyward::token_status() const {
  ApiKeyProvider& provider = *api_key_provider_;
  support::SecretMask secrets;
  Rotation rotation(provider, secrets);
  std::exception_ptr ending;
  try {
    for (;;) {
      // next ends the loop by throwing, caught below.
      const PricewellApiKey credential = co_await rotation.next();
      std::exception_ptr failure;
      Json reply;
      try {
        std::shared_ptr<api::PricewellApiClient> client = make_api_client(credential);
        auto read = [](api::PricewellApiClient& c) { return c.token_status(); };
        reply = co_await api::using_client(*client, std::move(read));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // Either gives the account up and returns, so the loop takes the next credential, or
        // rethrows to the catch below.
        co_await rotation.settle_failure(credential, failure);
        continue;
      }
      Json quota = extract_quota(reply);
      co_await detail::report_success(provider, credential, quota);
      Json out = Json::object();
      out["account"] = credential.to_public_dict();
      out["quota"] = std::move(quota);
      out["raw"] = std::move(reply);
      secrets.mask(out);
      co_return out;
    }
  } catch (...) {
    ending = std::current_exception();
  }
  // Every ending passes here; rethrow_masked never returns, so the coroutine never falls off its
  // end.
  detail::rethrow_masked(ending, secrets);
}

}  // namespace corvix::pricewell::services::keyward
