// Errors of the product-data package.
//
// Every error carries a stable upper-case code of the PRICEWELL_ family and a
// Chinese message, and renders itself as a JSON-ready record with to_dict().
// Catch PricewellError to catch them all:
//  - PricewellConfigError: settings, accounts, scenario names, parameters,
//    job ids: something the caller or the operator must change;
//  - PricewellApiError: the product-data API refused a call or could not be
//    reached; its code says why (the *_ERROR constants below);
//  - PricewellQuotaError: the account's tokens do not cover a request; built
//    by the job manager from its quota check, not by the API client.
// A quota error is not a kind of API error: it never comes from the API.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvix/support/json.h"

namespace corvix::pricewell::domain {

using Json = ::corvix::support::Json;

// Codes of PricewellApiError. The job manager moves on to another account
// for the first four.
inline constexpr std::string_view PRICEWELL_AUTH_ERROR = "PRICEWELL_AUTH_ERROR";                  // 401
inline constexpr std::string_view PRICEWELL_FORBIDDEN = "PRICEWELL_FORBIDDEN";                    // 403
inline constexpr std::string_view PRICEWELL_QUOTA_INSUFFICIENT = "PRICEWELL_QUOTA_INSUFFICIENT";  // 402
inline constexpr std::string_view PRICEWELL_RATE_LIMITED = "PRICEWELL_RATE_LIMITED";              // 429
inline constexpr std::string_view PRICEWELL_NOT_FOUND = "PRICEWELL_NOT_FOUND";                    // 404
inline constexpr std::string_view PRICEWELL_BAD_REQUEST = "PRICEWELL_BAD_REQUEST";                // other 4xx
inline constexpr std::string_view PRICEWELL_SERVER_ERROR = "PRICEWELL_SERVER_ERROR";              // 5xx
inline constexpr std::string_view PRICEWELL_TIMEOUT = "PRICEWELL_TIMEOUT";
inline constexpr std::string_view PRICEWELL_NETWORK_ERROR = "PRICEWELL_NETWORK_ERROR";
inline constexpr std::string_view PRICEWELL_BAD_RESPONSE = "PRICEWELL_BAD_RESPONSE";  // not a JSON object, or too large
// Codes of the other two errors.
inline constexpr std::string_view PRICEWELL_CONFIG_ERROR = "PRICEWELL_CONFIG_ERROR";

class PricewellError : public std::runtime_error {
 public:
  PricewellError(std::string code, std::string message);

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

  // {"code", "message"} and, in the kinds below, their own members after
  // these two.
  virtual Json to_dict() const;

 private:
  std::string code_;
  std::string message_;
};

class PricewellConfigError : public PricewellError {
 public:
  explicit PricewellConfigError(std::string message);
};

struct ApiErrorFacts {
  // The HTTP status of the refusal; absent for time-outs and transport
  // failures.
  std::optional<int> status_code;
  // Seconds the API asked the caller to wait before trying again.
  std::optional<std::int64_t> retry_after_seconds;
};

class PricewellApiError : public PricewellError {
 public:
  PricewellApiError(std::string code, std::string message, ApiErrorFacts facts = {});

  const std::optional<int>& status_code() const noexcept { return facts_.status_code; }
  const std::optional<std::int64_t>& retry_after_seconds() const noexcept { return facts_.retry_after_seconds; }

  // {"code", "message", "status_code", "retry_after_seconds"}; absent facts
  // are null.
  Json to_dict() const override;

 private:
  ApiErrorFacts facts_;
};

// The numbers of a failed quota check, each as the check saw it (null when
// unknown): tokens left, the request's estimate, the reserve, the time to
// the next refill in milliseconds and the refill rate.
struct QuotaFacts {
  Json tokens_left = nullptr;
  Json estimated_tokens = nullptr;
  Json reserve_tokens = nullptr;
  Json refill_in_ms = nullptr;
  Json refill_rate = nullptr;
};

class PricewellQuotaError : public PricewellError {
 public:
  PricewellQuotaError(std::string message, QuotaFacts facts = {});

  const QuotaFacts& facts() const noexcept { return facts_; }
  // Whole seconds until the next refill, rounded up; absent when the refill
  // time is not a non-negative number.
  std::optional<std::int64_t> retry_after_seconds() const;

  // {"code", "message", "tokens_left", "estimated_tokens", "reserve_tokens",
  // "refill_in_ms", "refill_rate", "retry_after_seconds"}.
  Json to_dict() const override;

 private:
  QuotaFacts facts_;
};

}  // namespace corvix::pricewell::domain
