// The credential and quota layer: quota fields, the pre-check, the refill
// wait, rotation decisions and the token status of the first usable account.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "keyward/job_fixture.h"

namespace corvix::pricewell::services::keyward::testing {
namespace {

using corvix::testing::FakeFault;

// Null, an empty object and a response without quota fields all give an empty object; arrays and
// strings throw.
TEST(KeywardQuota, ExtractQuotaKeepsTheSixFieldsInTheirOrder) {
  EXPECT_EQ(extract_quota(nullptr), Json::object());
  EXPECT_EQ(extract_quota(Json::object()), Json::object());
  EXPECT_EQ(extract_quota(Json::parse(R"({"products": []})")), Json::object());
  const Json quota = extract_quota(Json::parse(
      R"({"timestamp": 5, "x": 1, "tokensLeft": "12", "tokenFlowReduction": 0.5, "refillRate": null,
          "tokensConsumed": 2, "refillIn": 60000})"));
  // Compared as text, so the fixed member order is checked as well: tokensLeft, refillIn,
  // refillRate, tokensConsumed, tokenFlowReduction, timestamp. Unknown members such as x are
  // dropped, and values are copied untouched: the string "12" stays a string and null stays null.
  EXPECT_EQ(quota.dump(), R"({"tokensLeft":"12","refillIn":60000,"refillRate":null,"tokensConsumed":2,)"
                          R"("tokenFlowReduction":0.5,"timestamp":5})");
  EXPECT_THROW(extract_quota(Json::array()), std::invalid_argument);
  EXPECT_THROW(extract_quota("status"), std::invalid_argument);
}

TEST(KeywardQuota, PreCheck) {
  // A warning is due when the balance is below estimate plus reserve, with negative estimate and
  // reserve counted as 0. For example, 99 < 80 + 20 warns while 100 does not, and 0 against 0 does
  // not warn.
  struct Case {
    Json tokens_left;  // absent when discarded
    std::optional<std::int64_t> estimate;
    std::int64_t reserve;
    std::optional<std::int64_t> warned_balance;  // nullopt: no warning
  };
  // A sentinel that marks a case whose quota has no tokensLeft member at all, as distinct from an
  // explicit null.
  const Json absent = Json::parse(R"({"absent": true})");
  // Cases that give no whole-number balance skip the check: a fractional string, a word, an array,
  // NaN and null. Fractions are truncated toward zero, so 12.9 becomes 12 and -0.5 becomes 0, and
  // true counts as 1. A missing estimate also skips the check, and the integer limits in the last
  // case produce no warning.
  const Case cases[] = {
      {100, 80, 20, std::nullopt},
      {99, 80, 20, 99},
      {0, 0, 0, std::nullopt},
      {-1, 0, 0, -1},
      {0, -5, -3, std::nullopt},  // negatives count as 0
      {-1, -5, -3, -1},
      {12.9, 13, 0, 12},  // truncated toward zero
      {-0.5, 0, 0, std::nullopt},
      {"15", 16, 0, 15},
      {" 15 ", 15, 0, std::nullopt},
      {"12.5", 100, 0, std::nullopt},  // no whole number: no check
      {"many", 100, 0, std::nullopt},
      {Json::array({1}), 100, 0, std::nullopt},
      {std::nan(""), 100, 0, std::nullopt},
      {true, 2, 0, 1},
      {nullptr, 100, 0, std::nullopt},
      {absent, 100, 0, std::nullopt},
      {5, std::nullopt, 0, std::nullopt},  // no estimate: no check
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    Json quota = Json::object();
    // Only the sentinel leaves the member out; null, arrays and strings are stored as given.
    if (c.tokens_left != absent) quota["tokensLeft"] = c.tokens_left;
    const auto warning =
        _build_quota_warning({.before_quota = quota, .estimated_tokens = c.estimate, .reserve_tokens = c.reserve});
    ASSERT_EQ(warning.has_value(), c.warned_balance.has_value()) << c.tokens_left.dump();
    if (!warning) continue;
    Json expected = Json::object();
    expected["stage"] = "quota_precheck";
    expected["message"] = "Pricewell 当前可用额度不足，请稍后重试；如果持续卡住，请联系运营人员处理。";
    // The reported balance is the truncated whole number, for example 12 for 12.9 and 1 for true.
    expected["tokens_left"] = *c.warned_balance;
    expected["estimated_tokens"] = *c.estimate;  // as given, not clamped
    expected["reserve_tokens"] = c.reserve;
    // The refill fields are absent from these quotas, so both appear as null rather than being
    // omitted.
    expected["refill_in_ms"] = nullptr;
    expected["refill_rate"] = nullptr;
    EXPECT_EQ(*warning, expected) << c.tokens_left.dump();
  }
  // An infinite balance cannot become a whole number, so the check throws overflow_error rather
  // than warning or skipping.
  Json infinite = Json::object();
  infinite["tokensLeft"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(_build_quota_warning({.before_quota = infinite, .estimated_tokens = 1}), std::overflow_error);

  // Refill values are copied into the warning as they are, with the string "900" kept as a string;
  // a balance of 1 against an estimate of 2 warns.
  const Json with_refill = Json::parse(R"({"tokensLeft": 1, "refillIn": "900", "refillRate": 2.5})");
  const auto warning = _build_quota_warning({.before_quota = with_refill, .estimated_tokens = 2});
  ASSERT_TRUE(warning);
  EXPECT_EQ((*warning)["refill_in_ms"], "900");
  EXPECT_EQ((*warning)["refill_rate"], 2.5);
}

TEST(KeywardQuota, QuotaErrorTakesTheWarningsNumbersAndTheFixedMessage) {
  const Json warning =
      Json::parse(R"({"stage": "quota_precheck", "message": "other", "tokens_left": 3, "estimated_tokens": 10,
                      "refill_in_ms": 1500, "refill_rate": 5})");
  // The warning's own message is replaced by the fixed text, reserve_tokens is null because the
  // warning lacks it, and retry_after_seconds comes from refill_in_ms: 1500 ms becomes 2 seconds.
  const domain::PricewellQuotaError error = _quota_error(warning);
  EXPECT_EQ(
      error.to_dict().dump(),
      R"({"code":"PRICEWELL_QUOTA_INSUFFICIENT","message":"Pricewell 当前可用额度不足，请稍后重试；如果持续卡住，)"
      R"(请联系运营人员处理。","tokens_left":3,"estimated_tokens":10,"reserve_tokens":null,"refill_in_ms":1500,)"
      R"("refill_rate":5,"retry_after_seconds":2})");
}

TEST(KeywardQuota, RefillWaitSeconds) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json refill_in;
    double seconds;
  };
  // The wait is refillIn in milliseconds plus one second, floored at 0 and capped at the limit.
  // For example, 59000 gives 60, 1500 gives 2.5, -999 gives 0.001, and -1000 or less gives 0.
  // Decimal strings with spaces and exponents are parsed. Hex, words, NaN, null and containers
  // give 0, while infinity and very large values stop at the 900 s cap.
  const Case cases[] = {
      {59000, 60.0},       {"1500", 2.5},       {" 1.5e3 ", 2.5},     {0, 1.0},
      {-999, 0.001},       {-1000, 0.0},        {-5000, 0.0},         {nullptr, 0.0},
      {"soon", 0.0},       {"0x10", 0.0},       {Json::array(), 0.0}, {Json::object(), 0.0},
      {std::nan(""), 0.0}, {"nan", 0.0},        {inf, 900.0},  // endless: the limit
      {"inf", 900.0},      {10'000'000, 900.0}, {1e300, 900.0},
  };
  for (const auto& c : cases) {
    Json quota = Json::object();
    quota["refillIn"] = c.refill_in;
    EXPECT_DOUBLE_EQ(_refill_wait_seconds(quota, 900.0), c.seconds) << c.refill_in.dump();
  }
  // A quota without refillIn means no wait, and a limit of 0 caps any wait at 0.
  EXPECT_EQ(_refill_wait_seconds(Json::object(), 900.0), 0.0);
  EXPECT_EQ(_refill_wait_seconds(Json::parse(R"({"refillIn": 5000})"), 0.0), 0.0);
}

TEST(KeywardRotation, DecisionsAndCredentialChoice) {
  // The rotating provider holds an integer id, a string id and a null id; the false argument gives
  // a provider that _provider_supports_rotation reports as not rotating.
  RecordingProvider rotating({key("k1", 1), key("k2", "2"), key("k-none", nullptr)});
  RecordingProvider plain({key("k1", 1)}, false);
  const PricewellApiKey with_id = key("k1", 1);
  const PricewellApiKey without_id = key("k-none", nullptr);
  struct Case {
    std::string code;
    bool rotates;
  };
  // Only these four exact upper-case codes rotate; the lower-case copy, server errors, timeouts
  // and an empty code do not.
  const Case cases[] = {{"PRICEWELL_AUTH_ERROR", true},         {"PRICEWELL_FORBIDDEN", true},
                        {"PRICEWELL_QUOTA_INSUFFICIENT", true}, {"PRICEWELL_RATE_LIMITED", true},
                        {"pricewell_auth_error", false},        {"PRICEWELL_SERVER_ERROR", false},
                        {"PRICEWELL_TIMEOUT", false},           {"", false}};
  for (const auto& c : cases) {
    const PricewellApiError error(c.code, "x");
    EXPECT_EQ(_can_rotate_credential(rotating, with_id, error), c.rotates) << c.code;
    // Rotation also needs an account id on the credential and a provider that rotates; without
    // either, every code is refused.
    EXPECT_FALSE(_can_rotate_credential(rotating, without_id, error)) << c.code;
    EXPECT_FALSE(_can_rotate_credential(plain, with_id, error)) << c.code;
  }
  EXPECT_TRUE(_provider_supports_rotation(rotating));
  EXPECT_FALSE(_provider_supports_rotation(plain));

  const std::set<std::int64_t> attempted{1, 2};
  // With ids 1 and 2 excluded, the rotating provider skips to the null-id key and receives the
  // excluded set; the plain provider is asked with no exclusion and returns its only key.
  EXPECT_EQ(_get_provider_credential(rotating, attempted).api_key, "k-none");
  EXPECT_EQ(_get_provider_credential(plain, attempted).api_key, "k1");
  EXPECT_EQ(rotating.calls()[0].excluded, attempted);
  EXPECT_EQ(plain.calls()[0].excluded, std::nullopt);
}

TEST(KeywardWarnings, TokenStatusWarningCarriesTheErrorsOwnRecord) {
  Json warnings = Json::array();
  const PricewellApiError error("PRICEWELL_SERVER_ERROR", "down", {.status_code = 503, .retry_after_seconds = 4});
  // The appended warning embeds the error's own record under error, including its status code and
  // retry seconds.
  _append_token_status_warning(warnings, error);
  EXPECT_EQ(warnings.dump(), R"([{"stage":"token_status","message":"读取 Pricewell 可用额度状态失败，继续执行主请求",)"
                             R"("error":{"code":"PRICEWELL_SERVER_ERROR","message":"down","status_code":503,)"
                             R"("retry_after_seconds":4}}])");
}

class TokenStatusTest : public JobTest {
 protected:
  // Runs the coroutine to completion on the fixture's loop and returns its JSON.
  Json token_status(const PricewellKeyward& m) { return loop.run(m.token_status()); }
};

TEST_F(TokenStatusTest, RotatesPastARateLimitedAccount) {
  fake.add_account({.api_key = "key-a", .tokens = 10});
  fake.add_account({.api_key = "key-b", .tokens = 20});
  // A 429 on key-a's token read maps to the rate-limit code, which rotates to key-b.
  fake.fail("key-a", {.status = 429});
  provider = std::make_shared<RecordingProvider>(
      std::vector<PricewellApiKey>{key("key-a", "7", "first"), key("key-b", 8, "second")});
  const Json status = token_status(manager());
  EXPECT_EQ(status["account"], Json::parse(R"({"account_id": 8, "label": "second"})"));
  EXPECT_EQ(status["quota"]["tokensLeft"], 20);
  EXPECT_EQ(status["raw"], fake.token_fields("key-b"));
  // The string id "7" is reported as it is, but it is excluded as the integer 7 on the next call.
  EXPECT_EQ(provider->summary(), (std::vector<std::string>{"get_default", "failure \"7\" PRICEWELL_RATE_LIMITED",
                                                           "get_default", "success 8"}));
  const auto calls = provider->calls();
  // The failure report carries no quota, while the success report carries the quota just read.
  EXPECT_EQ(calls[1].quota, std::nullopt);
  EXPECT_EQ(calls[2].excluded, std::set<std::int64_t>{7});
  EXPECT_EQ(calls[3].quota, status["quota"]);
}

TEST_F(TokenStatusTest, RunningOutRaisesTheLastApiErrorAndOtherErrorsAreRaisedAtOnce) {
  // Neither key is known to the fake, so both fail authentication. The fifth provider call is the
  // get_default that finds nothing left, and the last API error is raised instead of the
  // provider's error.
  provider = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{key("key-x", 1), key("key-y", 2)});
  try {
    token_status(manager());
    ADD_FAILURE() << "no error";
  } catch (const PricewellApiError& e) {
    EXPECT_EQ(e.code(), "PRICEWELL_AUTH_ERROR");
  }
  EXPECT_EQ(provider->summary().size(), 5u);

  fake.add_account({.api_key = "key-a"});
  // A 500 cannot rotate, so it is reported and raised at once, and key-b is never asked for.
  fake.fail("key-a", {.status = 500});
  provider = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{key("key-a", 1), key("key-b", 2)});
  EXPECT_THROW(token_status(manager()), PricewellApiError);
  EXPECT_EQ(provider->summary(), (std::vector<std::string>{"get_default", "failure 1 PRICEWELL_SERVER_ERROR"}));

  provider = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{});
  // With no account from the start, no API error exists yet, so the provider's configuration error
  // comes through.
  EXPECT_THROW(token_status(manager()), PricewellConfigError);
}

TEST_F(TokenStatusTest, SafeReadAndRefillWaitOnAnOpenClient) {
  fake.add_account({.api_key = "key-a", .tokens = 10});
  // Only the first two reads fail: the guarded read turns the first failure into a warning and an
  // empty quota, and the unguarded re-read after the wait meets the second failure.
  fake.fail("key-a", {.status = 503, .times = 2});
  auto body = [&]() -> Task<std::vector<Json>> {
    api::PricewellApiClient client({.api_key = "key-a", .settings = settings()});
    co_await client.open();
    Json warnings = Json::array();
    std::vector<Json> out;
    out.push_back(co_await _safe_token_status(client, warnings));
    out.push_back(warnings);
    // The re-read after the wait is not guarded; the wait warning stays.
    const Json quota = Json::parse(R"({"refillIn": 500})");
    const RefillWait wait{.sleeper = recording_sleeper(), .max_wait_seconds = 900};
    try {
      co_await _wait_for_refill(client, quota, warnings, wait);
    } catch (const PricewellApiError& e) {
      out.push_back(e.code());
    }
    out.push_back(warnings);
    // Without refillIn there is no sleep and no warning, and the two failures are used up, so the
    // read succeeds.
    out.push_back(co_await _wait_for_refill(client, Json::object(), warnings, wait));
    co_await client.close();
    co_return out;
  };
  const auto out = loop.run(body());
  EXPECT_EQ(out[0], Json::object());
  ASSERT_EQ(out[1].size(), 1u);
  EXPECT_EQ(out[1][0]["error"]["status_code"], 503);
  EXPECT_EQ(out[2], "PRICEWELL_SERVER_ERROR");
  EXPECT_EQ(out[3].size(), 2u);
  // 500 ms plus one second gives the 1.5 s wait, the only sleep recorded.
  EXPECT_EQ(out[3][1].dump(),
            R"({"stage":"quota_wait","message":"等待 Pricewell 可用额度恢复后继续请求","wait_seconds":1.5})");
  EXPECT_EQ(out[4]["tokensLeft"], 10);  // no refill time: read at once, no warning
  EXPECT_EQ(sleeps, std::vector<double>{1.5});
}

}  // namespace
}  // namespace corvix::pricewell::services::keyward::testing
