/*
 * Decides whether an API key's token balance covers a job and, when asked, waits for a refill.
 * _build_quota_warning reads tokensLeft from the quota object, compares it with the estimate plus
 * the reserve and returns a warning object when the balance is short. _quota_error turns that
 * warning into a PricewellQuotaError carrying the same facts. _refill_wait_seconds derives a
 * bounded wait from refillIn, and _wait_for_refill records the wait as a warning, sleeps and then
 * fetches a fresh token status. Balances and times may arrive as booleans, numbers or decimal
 * strings.
 */
#include <cmath>
#include <limits>
#include <stdexcept>

#include "corvix/support/decimal_integer.h"
#include "internal.h"

namespace corvix::pricewell::services::keyward {
namespace {

using domain::PricewellQuotaError;
using domain::QuotaFacts;

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

const Json& quota_member(const Json& object, std::string_view key) {
  // A shared static null stands in for a missing member, so the function can return a reference in
  // every case.
  static const Json null;
  if (!object.is_object()) return null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// The whole number of tokens a balance names; nothing when none can be read
// from it.
std::optional<std::int64_t> whole_tokens(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Unsigned values above INT64_MAX saturate rather than wrap.
    return n > static_cast<std::uint64_t>(kMaxInt) ? kMaxInt : static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return std::nullopt;
    if (std::isinf(d)) throw std::overflow_error("tokensLeft is an infinite number");
    // Fractions are dropped toward zero, so 12.9 gives 12 and -3.7 gives -3; 9.2e18 lies just
    // below 2^63, so any value that passes the next two tests converts to int64 without overflow.
    const double whole = std::trunc(d);
    if (whole >= 9.2e18) return kMaxInt;
    if (whole <= -9.2e18) return kMinInt;
    return static_cast<std::int64_t>(whole);
  }
  if (value.is_string()) return support::parse_decimal_integer(value.get<std::string>());
  return std::nullopt;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {  // both >= 0
  // With a = INT64_MAX - 5 and b = 10 the result is INT64_MAX instead of a wrapped negative value.
  return a > kMaxInt - b ? kMaxInt : a + b;
}

// The milliseconds a refill time names; nothing when it names no number.
std::optional<double> refill_milliseconds(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return support::parse_decimal_floating(value.get<std::string>());
  return std::nullopt;
}

const RefillSleeper& loop_sleeper_fallback() {
  // Built once and shared by every wait that supplies no sleeper of its own.
  static const RefillSleeper sleeper = detail::loop_sleeper();
  return sleeper;
}

}  // namespace

std::optional<Json> _build_quota_warning(const QuotaCheck& check) {
  if (!check.before_quota.is_object()) throw std::invalid_argument("before_quota must be an object");
  const Json& tokens_left = quota_member(check.before_quota, "tokensLeft");
  // Without a balance or an estimate there is nothing to compare, so no warning is made.
  if (tokens_left.is_null() || !check.estimated_tokens) return std::nullopt;
  const std::optional<std::int64_t> balance = whole_tokens(tokens_left);
  if (!balance) return std::nullopt;
  // Negative estimates and reserves count as zero. With tokensLeft 50, estimate 40 and reserve 20,
  // 60 tokens are needed and a warning results; with reserve 10 the balance suffices.
  const std::int64_t required = saturating_add(std::max<std::int64_t>(*check.estimated_tokens, 0),
                                               std::max<std::int64_t>(check.reserve_tokens, 0));
  if (*balance >= required) return std::nullopt;
  Json warning = Json::object();
  warning["stage"] = "quota_precheck";
  warning["message"] = QUOTA_PRECHECK_MESSAGE;
  warning["tokens_left"] = *balance;
  // The warning keeps the estimate and reserve as given, not as clamped above.
  warning["estimated_tokens"] = *check.estimated_tokens;
  warning["reserve_tokens"] = check.reserve_tokens;
  warning["refill_in_ms"] = quota_member(check.before_quota, "refillIn");
  warning["refill_rate"] = quota_member(check.before_quota, "refillRate");
  return warning;
}

PricewellQuotaError _quota_error(const Json& quota_warning) {
  if (!quota_warning.is_object()) throw std::invalid_argument("a quota warning must be an object");
  // Any member missing from the warning becomes a null fact.
  QuotaFacts facts{.tokens_left = quota_member(quota_warning, "tokens_left"),
                   .estimated_tokens = quota_member(quota_warning, "estimated_tokens"),
                   .reserve_tokens = quota_member(quota_warning, "reserve_tokens"),
                   .refill_in_ms = quota_member(quota_warning, "refill_in_ms"),
                   .refill_rate = quota_member(quota_warning, "refill_rate")};
  return PricewellQuotaError(std::string(QUOTA_PRECHECK_MESSAGE), std::move(facts));
}

double _refill_wait_seconds(const Json& before_quota, double max_wait_seconds) {
  const std::optional<double> ms = refill_milliseconds(quota_member(before_quota, "refillIn"));
  if (!ms) return 0.0;
  // One second is added to the refill time, so refillIn 4500 gives a wait of 5.5 seconds; an
  // infinite refillIn ends up at max_wait_seconds.
  const double wait = *ms / 1000.0 + 1.0;
  if (!(wait > 0.0)) return 0.0;  // NaN too
  // An endless refill time (or an absurd one) waits the limit, not forever.
  return std::min(wait, std::max(max_wait_seconds, 0.0));
}

Task<Json> _wait_for_refill(api::PricewellApiClient& client, const Json& before_quota, Json& warnings,
                            const RefillWait& wait) {
  if (!warnings.is_array()) throw std::invalid_argument("warnings must be an array");
  const double seconds = _refill_wait_seconds(before_quota, wait.max_wait_seconds);
  // A zero wait skips both the warning and the sleep, but the token status below is still fetched
  // for the caller's recheck.
  if (seconds > 0.0) {
    Json warning = Json::object();
    warning["stage"] = "quota_wait";
    warning["message"] = QUOTA_WAIT_MESSAGE;
    warning["wait_seconds"] = seconds;
    warnings.push_back(std::move(warning));
    const std::chrono::duration<double> pause(seconds);
    const RefillSleeper& sleeper = wait.sleeper ? wait.sleeper : loop_sleeper_fallback();
    co_await sleeper(pause);
  }
  Json reply = co_await client.token_status();
  if (!reply.is_object() && !reply.is_null())
    throw std::invalid_argument(std::string("a token status must be an object or null, not ") + reply.type_name());
  co_return reply;
}

}  // namespace corvix::pricewell::services::keyward
