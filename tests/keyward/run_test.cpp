// Job runs against the loopback fake of the product-data API: account
// rotation, the quota decisions, the job files, cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvix/pricewell/api/scenarios.h"
#include "corvix/support/json_text.h"
#include "corvix/support/runtime/cancelled.h"
#include "keyward/job_fixture.h"
#include "testing/xlsx_reader.h"

namespace corvix::pricewell::services::keyward::testing {
namespace {

using corvix::testing::FakeAccount;
using corvix::testing::FakeFault;
using corvix::testing::FakePricewellApi;
using corvix::testing::names_in;
using corvix::testing::read_file;

// Start of the fake's clock in Unix milliseconds; the token fields below are offsets from it.
constexpr std::int64_t kNow = FakePricewellApi::kStartUnixMs;

// The token fields the fake answers with.
Json fields(std::int64_t tokens_left, std::int64_t consumed, std::int64_t rate = 5, std::int64_t elapsed_ms = 0) {
  Json out = Json::object();
  out["timestamp"] = kNow + elapsed_ms;
  out["tokensLeft"] = tokens_left;
  // Counts down to the next whole minute of the fake's clock: 0 ms elapsed gives 60,000 and 61,000
  // ms gives 59,000.
  out["refillIn"] = 60'000 - elapsed_ms % 60'000;
  out["refillRate"] = rate;
  out["tokenFlowReduction"] = 0.0;
  out["tokensConsumed"] = consumed;
  return out;
}

// Each request the fake received, as path and key in order, so the tests can see which account
// reached which endpoint.
std::vector<std::string> paths_requested(const FakePricewellApi& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(r.path + " " + r.api_key);
  return out;
}

// The expected precheck warning with the fixed message; the refill defaults match fields() at zero
// elapsed time, 60 s and a rate of 5.
Json precheck_warning(std::int64_t tokens_left, std::int64_t estimate, std::int64_t reserve, Json refill_in = 60'000,
                      Json rate = 5) {
  Json w = Json::object();
  w["stage"] = "quota_precheck";
  w["message"] = "Pricewell 当前可用额度不足，请稍后重试；如果持续卡住，请联系运营人员处理。";
  w["tokens_left"] = tokens_left;
  w["estimated_tokens"] = estimate;
  w["reserve_tokens"] = reserve;
  w["refill_in_ms"] = std::move(refill_in);
  w["refill_rate"] = std::move(rate);
  return w;
}

Json wait_warning(double seconds) {
  Json w = Json::object();
  w["stage"] = "quota_wait";
  w["message"] = "等待 Pricewell 可用额度恢复后继续请求";
  w["wait_seconds"] = seconds;
  return w;
}

// Adds nothing to JobTest and only groups the run tests under their own name.
class RunTest : public JobTest {};

TEST_F(RunTest, ThreeAccountsRotatePastA401AndAShortQuotaAndKeepExactJobFiles) {
  // key-revoked is unknown to the fake and fails authentication, and key-short's 30 tokens fall
  // below the top-seller estimate of 50, so both rotate before key-good's 100 carry the request.
  fake.add_account({.api_key = "key-short", .tokens = 30});
  fake.add_account({.api_key = "key-good", .tokens = 100});
  provider = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{
      key("key-revoked", 1, "old"), key("key-short", "2", "spare"), key("key-good", 3, "main")});
  const auto m = manager();
  const PricewellScenarioResult result =
      run(m, {.scenario = "top-seller", .site = "us", .job_id = "J1", .export_format = "xls"});

  // Rotation order, exclusion and what the provider was told.
  EXPECT_EQ(provider->summary(),
            (std::vector<std::string>{"get_default", "failure 1 PRICEWELL_AUTH_ERROR", "get_default",
                                      "failure \"2\" PRICEWELL_QUOTA_INSUFFICIENT", "get_default", "success 3"}));
  const auto calls = provider->calls();
  // Each get_default excludes the ids already tried, and the string id "2" is excluded as the
  // integer 2.
  EXPECT_EQ(calls[0].excluded, std::set<std::int64_t>{});
  EXPECT_EQ(calls[2].excluded, std::set<std::int64_t>{1});
  EXPECT_EQ(calls[4].excluded, (std::set<std::int64_t>{1, 2}));
  // The auth failure carries no quota, the quota failure carries the balance it was refused on,
  // and the success carries the balance read after the request: 100 - 50 = 50.
  EXPECT_EQ(calls[1].quota, std::nullopt);
  EXPECT_EQ(calls[3].quota, extract_quota(fields(30, 0)));
  EXPECT_EQ(calls[5].quota, extract_quota(fields(50, 0)));
  // The provider is called away from the loop's thread.
  EXPECT_FALSE(provider->called_on_loop_thread());
  // Each account's balance is read once before the main request, and the chosen key is read once
  // more after it.
  EXPECT_EQ(paths_requested(fake),
            (std::vector<std::string>{"/token key-revoked", "/token key-short", "/token key-good",
                                      "/topseller key-good", "/token key-good"}));

  // The job files, byte for byte.
  const fs::path root = fs::canonical(dir.path()) / "jobs/J1";
  // The xls request is written as an .xlsx file named after the job id.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"J1.xlsx", "params.json", "raw.json", "result.json"}));
  // params.json keeps the request exactly as received, with the lower-case site, xls, and a null
  // for every field left unset.
  Json request = Json::parse(R"({"scenario": "top-seller", "site": "us", "job_id": "J1", "params": null,
      "export_format": "xls", "reserve_tokens": null, "force": false, "wait": false, "upload_export": false,
      "output_dir": null})");
  Json params = Json::object();
  params["request"] = request;
  params["scenario"] = api::scenarios::get_scenario("top-seller").to_public_dict();
  params["account"] = Json::parse(R"({"account_id": 3, "label": "main"})");
  params["normalized_params"] = Json::parse(R"({"domain": 1})");
  // The request's reserve was null, so the settings' reserve is recorded, and the estimate is the
  // 50 that the precheck used.
  params["estimated_tokens"] = 50;
  params["reserve_tokens"] = 0;
  params["before_quota"] = extract_quota(fields(100, 0));
  // Compared byte for byte with the pretty printer, so member order and formatting are checked
  // too.
  EXPECT_EQ(read_file(root / "params.json"), support::dump_pretty(params));

  Json response = fields(50, 50);
  response["sellerIdList"] = Json::parse(R"(["A1SELLER", "A2SELLER"])");
  Json raw = Json::object();
  raw["job_id"] = "J1";
  raw["scenario"] = "top-seller";
  // The site is upper-cased here while the stored request keeps "us".
  raw["site"] = "US";
  raw["endpoint"] = "/topseller";
  raw["request_params"] = Json::parse(R"({"domain": 1})");
  // raw.json holds the full token reads before and after, while params and result keep only the
  // extracted quota fields.
  raw["before_status"] = fields(100, 0);
  raw["response"] = response;
  raw["after_status"] = fields(50, 0);
  raw["warnings"] = Json::array();
  EXPECT_EQ(read_file(root / "raw.json"), support::dump_pretty(raw));

  Json expected = Json::object();
  expected["job_id"] = "J1";
  expected["scenario"] = "top-seller";
  expected["site"] = "US";
  expected["row_count"] = 2;
  expected["root_dir"] = root.string();
  expected["params_path"] = (root / "params.json").string();
  expected["raw_path"] = (root / "raw.json").string();
  expected["result_path"] = (root / "result.json").string();
  expected["export"] = {{"path", (root / "J1.xlsx").string()},
                        {"filename", "J1.xlsx"},
                        {"format", "xlsx"},
                        {"mime_type", domain::XLSX_MIME_TYPE},
                        {"url", nullptr}};
  // data holds the primary rows, here the seller id list from the response.
  expected["data"] = Json::parse(R"(["A1SELLER", "A2SELLER"])");
  // The estimate and the three extracted quotas: before the request, from the response itself, and
  // after it.
  expected["quota"] = {{"estimated_tokens", 50},
                       {"before", extract_quota(fields(100, 0))},
                       {"response", extract_quota(response)},
                       {"after", extract_quota(fields(50, 0))}};
  expected["warnings"] = Json::array();
  EXPECT_EQ(result.to_dict(), expected);
  EXPECT_EQ(read_file(root / "result.json"), support::dump_pretty(expected));
  // job_status returns exactly what was written to result.json.
  EXPECT_EQ(m.job_status("J1"), expected);

  // The export: the response's rows, one per seller id.
  const Json book = corvix::testing::read_xlsx(root / "J1.xlsx");
  ASSERT_TRUE(book.is_object());
  const Json& sheet = book["sheets"][0];
  EXPECT_EQ(sheet["name"], "top-seller");
  EXPECT_EQ(sheet["row_count"], 3);
  // The header ends with sellerId, the column that sellerIdList's scalar items go under, and the
  // last row holds the second seller.
  EXPECT_EQ(sheet["rows"][0].back(), "sellerId");
  EXPECT_EQ(sheet["rows"][2].back(), "A2SELLER");
}

TEST_F(RunTest, QuotaDecisionsWithForceAndWait) {
  struct Case {
    const char* name;
    bool force;
    bool wait;
    std::int64_t refill_rate;  // per minute; the wait moves the clock 61 s
    bool succeeds;
    std::vector<Json> warnings;
    std::vector<double> sleeps;
    std::int64_t before_tokens;  // of params.json's before_quota; -1: {}
  };
  // Refused stops at the precheck, leaving an empty before_quota in params.json, and forced sends
  // the request on the 30 tokens. With wait, the job sleeps 61 s and reads again: 30 + 30 = 60
  // covers 50, but 30 + 5 = 35 does not. That shortfall fails with a second precheck warning whose
  // refillIn is 59,000, because the clock now stands 1 s past the minute.
  const Case cases[] = {
      {"refused", false, false, 5, false, {precheck_warning(30, 50, 0)}, {}, -1},
      {"forced", true, false, 5, true, {precheck_warning(30, 50, 0)}, {}, 30},
      {"refilled", false, true, 30, true, {precheck_warning(30, 50, 0, 60'000, 30), wait_warning(61.0)}, {61.0}, 60},
      {"still short",
       false,
       true,
       5,
       false,
       {precheck_warning(30, 50, 0), wait_warning(61.0), precheck_warning(35, 50, 0, 59'000)},
       {61.0},
       35},
      // Force and wait: one wait, and the request whatever the balance.
      {"forced after the wait", true, true, 5, true, {precheck_warning(30, 50, 0), wait_warning(61.0)}, {61.0}, 35},
  };
  // The fake charges 10 per request, while the precheck compares against the scenario's estimate
  // of 50.
  fake.set_cost("/topseller", 10);
  fake.add_account({.api_key = "key-clock"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts at a turn of the fake's minute, with an account of
    // its own.
    const std::int64_t now = fake.token_fields("key-clock")["timestamp"].get<std::int64_t>() - kNow;
    // Advances to the next whole minute: 61,000 ms past the start advances 59,000, and 0 ms
    // advances 0 thanks to the outer modulo.
    fake.advance(std::chrono::milliseconds((60'000 - now % 60'000) % 60'000));
    const std::string api_key = std::string("key-") + c.name;
    fake.add_account({.api_key = api_key, .tokens = 30, .refill_rate = c.refill_rate});
    // Without rotation, a short quota cannot move on to another account.
    auto single = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{key(api_key, 1)}, false);
    // sleeps accumulates across the whole fixture, so it is cleared for each case.
    sleeps.clear();
    const auto m = manager({.api_key_provider = single});
    const PricewellScenarioRequest request{
        .scenario = "top-seller", .job_id = c.name, .force = c.force, .wait = c.wait};
    const fs::path root = dir / "jobs" / c.name;
    if (c.succeeds) {
      const auto result = run(m, request);
      EXPECT_EQ(result.warnings, Json(c.warnings));
      EXPECT_EQ(result.row_count, 2);
      EXPECT_TRUE(fs::exists(root / "result.json"));
      // The quota before the request is the one read after the wait.
      EXPECT_EQ(result.quota["before"]["tokensLeft"], c.before_tokens);
    } else {
      // On refusal only params.json exists, and the error carries the numbers of the last precheck
      // warning.
      const auto error = run_error<PricewellQuotaError>(m, request);
      const Json& last = c.warnings.back();
      EXPECT_EQ(error.message(), "Pricewell 当前可用额度不足，请稍后重试；如果持续卡住，请联系运营人员处理。");
      EXPECT_EQ(error.facts().tokens_left, last["tokens_left"]);
      EXPECT_EQ(error.facts().refill_in_ms, last["refill_in_ms"]);
      EXPECT_EQ(names_in(root), std::vector<std::string>{"params.json"});
    }
    const Json params = Json::parse(read_file(root / "params.json"));
    // -1 stands for a before_quota without tokensLeft, as in the refused case.
    EXPECT_EQ(params["before_quota"].value("tokensLeft", std::int64_t{-1}), c.before_tokens);
    EXPECT_EQ(sleeps, c.sleeps);
    // A refusal is no API failure: the provider hears of nothing but success.
    for (const auto& line : single->summary()) EXPECT_NE(line.rfind("failure", 0), 0u) << line;
  }
}

TEST_F(RunTest, RefillWaitIsCappedByTheSetting) {
  fake.add_account({.api_key = "key-good", .tokens = 30, .refill_rate = 30});
  fake.set_cost("/topseller", 10);
  auto s = settings();
  // The refill is 60 s away, so the wait would be 61 s, but it is capped at 20 s and the warning
  // reports the capped value.
  s.max_refill_wait_seconds = 20;
  const auto result = run(manager({.settings = s}), {.scenario = "top-seller", .force = true, .wait = true});
  EXPECT_EQ(sleeps, std::vector<double>{20.0});
  EXPECT_EQ(result.warnings[1], wait_warning(20.0));
}

TEST_F(RunTest, ARealRefillWaitLeavesTheLoopResponsive) {
  // 1.5 s to the next refill: the job waits 2.5 s on the loop's own timer.
  fake.add_account({.api_key = "key-good", .tokens = 30, .refill_rate = 30});
  fake.advance(std::chrono::milliseconds(58'500));
  // The manager's own sleeper: the loop's timer.
  const PricewellKeyward m({.settings = settings(), .api_key_provider = provider});
  const auto started = std::chrono::steady_clock::now();
  // The job runs on the loop while this thread sends it a yield_now about every 20 ms and times
  // how long each one takes to be served.
  auto job = loop.spawn(m.run({.scenario = "top-seller", .wait = true}));
  std::chrono::steady_clock::duration slowest{};
  int pings = 0;
  bool refilled = false;
  while (!job.done()) {
    const auto sent = std::chrono::steady_clock::now();
    loop.run(support::runtime::yield_now());
    slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
    ++pings;
    // Once a second has passed, the fake's clock moves on so the balance read after the wait sees
    // the refill.
    if (!refilled && sent - started > std::chrono::seconds(1)) {
      fake.advance(std::chrono::milliseconds(1'500));  // the API's minute turns meanwhile
      refilled = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto result = job.wait();
  const auto took = std::chrono::steady_clock::now() - started;
  // 2,450 ms sits 50 ms below the 2.5 s wait; the upper bound catches a wait that ran far longer.
  EXPECT_GE(took, std::chrono::milliseconds(2'450));
  EXPECT_LT(took, std::chrono::milliseconds(5'000));
  EXPECT_GT(pings, 20);
  // A loop that slept through the wait would answer after seconds; the
  // margin is for a CI machine busy with other work.
  EXPECT_LT(slowest, std::chrono::milliseconds(250));
  EXPECT_EQ(result.warnings[1]["wait_seconds"], 2.5);
}

// Keeps every API client the manager creates, so the test can check afterwards that the job's
// client was closed.
class CapturingKeyward : public PricewellKeyward {
 public:
  using PricewellKeyward::PricewellKeyward;
  std::shared_ptr<api::PricewellApiClient> make_api_client(const PricewellApiKey& credential) const override {
    auto client = PricewellKeyward::make_api_client(credential);
    // The job creates clients on the loop while the test thread reads the list, so both sides take
    // the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.push_back(client);
    return client;
  }
  std::vector<std::shared_ptr<api::PricewellApiClient>> clients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<api::PricewellApiClient>> clients_;
};

TEST_F(RunTest, CancellingDuringTheWaitClosesTheClientAndLeavesNoFile) {
  fake.add_account({.api_key = "key-good", .tokens = 30});
  std::atomic<bool> waiting{false};
  // Signals that the wait has begun, then sleeps an hour, so the job stays in the wait until it is
  // cancelled.
  const CapturingKeyward m(options({.refill_sleeper = [&](std::chrono::duration<double>) {
    waiting = true;
    return support::runtime::sleep_for(std::chrono::hours(1));
  }}));
  auto job = loop.spawn(m.run({.scenario = "top-seller", .job_id = "J1", .wait = true}));
  // Polls for up to 500 × 5 ms = 2.5 s for the job to reach the wait.
  for (int i = 0; i < 500 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting);
  ASSERT_EQ(m.clients().size(), 1u);
  EXPECT_TRUE(m.clients()[0]->is_open());
  // Cancellation comes out of wait() as Cancelled, and the client opened for the job is closed on
  // the way out.
  job.cancel();
  EXPECT_THROW(job.wait(), support::runtime::Cancelled);
  EXPECT_FALSE(m.clients()[0]->is_open());
  // params.json comes after the wait; nothing else was begun.
  EXPECT_TRUE(names_in(dir / "jobs/J1").empty());
  // Only the first get_default happened; the cancelled job reports neither failure nor success to
  // the provider.
  EXPECT_EQ(provider->summary(), std::vector<std::string>{"get_default"});
}

TEST_F(RunTest, ATokenStatusFailureThatCannotRotateBecomesAWarning) {
  fake.add_account({.api_key = "key-good", .tokens = 100});
  // Both balance reads, before and after the request, fail with 500, which cannot rotate, so each
  // becomes a token_status warning and the run goes on.
  fake.fail("key-good", {.status = 500, .path = "/token", .times = 2});
  const auto result = run(manager(), {.scenario = "top-seller"});
  ASSERT_EQ(result.warnings.size(), 2u);
  for (const Json& w : result.warnings) {
    EXPECT_EQ(w["stage"], "token_status");
    EXPECT_EQ(w["message"], "读取 Pricewell 可用额度状态失败，继续执行主请求");
    EXPECT_EQ(w["error"]["code"], "PRICEWELL_SERVER_ERROR");
    EXPECT_EQ(w["error"]["status_code"], 500);
  }
  // No balance read: no check, the request goes out; its own quota is told.
  EXPECT_EQ(result.quota["before"], Json::object());
  EXPECT_EQ(result.quota["after"], Json::object());
  EXPECT_EQ(provider->summary(), (std::vector<std::string>{"get_default", "success 1"}));
  // With no balance read, the success report carries the quota taken from the response itself.
  EXPECT_EQ(provider->calls()[1].quota, extract_quota(result.quota["response"]));
  // raw.json holds the warnings made up to the response.
  EXPECT_EQ(Json::parse(read_file(result.raw_path))["warnings"], result.warnings);
}

TEST_F(RunTest, ARequestFailureIsReportedThenRotatesOrEndsTheRun) {
  fake.add_account({.api_key = "key-a", .tokens = 100});
  fake.add_account({.api_key = "key-b", .tokens = 100});
  // A 429 on the main request is reported and rotates to key-b, and params.json names the account
  // that ran it.
  fake.fail("key-a", {.status = 429, .path = "/topseller"});
  provider = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{key("key-a", 1), key("key-b", 2)});
  const auto rotated = run(manager(), {.scenario = "top-seller", .job_id = "J1"});
  EXPECT_EQ(provider->summary(),
            (std::vector<std::string>{"get_default", "failure 1 PRICEWELL_RATE_LIMITED", "get_default", "success 2"}));
  EXPECT_EQ(Json::parse(read_file(rotated.params_path))["account"]["account_id"], 2);

  // A server error moves nowhere: told, then raised.
  fake.fail("key-a", {.status = 503, .path = "/topseller"});
  provider = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{key("key-a", 1), key("key-b", 2)});
  const auto error = run_error<PricewellApiError>(manager(), {.scenario = "top-seller", .job_id = "J2"});
  EXPECT_EQ(error.code(), "PRICEWELL_SERVER_ERROR");
  EXPECT_EQ(provider->summary(), (std::vector<std::string>{"get_default", "failure 1 PRICEWELL_SERVER_ERROR"}));
  // params.json is written before the request, so it is the only file left by the raised server
  // error.
  EXPECT_EQ(names_in(dir / "jobs/J2"), std::vector<std::string>{"params.json"});
}

TEST_F(RunTest, WhenNoAccountIsLeftTheLastRotatedErrorEndsTheRun) {
  fake.add_account({.api_key = "key-short", .tokens = 30});
  // key-denied fails as forbidden and key-short is refused by the precheck; both rotate, and the
  // third get_default finds no account.
  fake.add_account({.api_key = "key-denied", .forbidden = true});
  // The short quota gave up the last account: its error, not "none left".
  provider =
      std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{key("key-denied", 1), key("key-short", 2)});
  const auto quota = run_error<PricewellQuotaError>(manager(), {.scenario = "top-seller", .job_id = "J1"});
  EXPECT_EQ(quota.facts().tokens_left, 30);
  EXPECT_EQ(provider->summary(),
            (std::vector<std::string>{"get_default", "failure 1 PRICEWELL_FORBIDDEN", "get_default",
                                      "failure 2 PRICEWELL_QUOTA_INSUFFICIENT", "get_default"}));
  // The rotated quota refusal leaves no job file behind.
  EXPECT_TRUE(names_in(dir / "jobs/J1").empty());

  // Without any account, the provider's own error.
  provider = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{});
  // An empty provider fails with its own configuration error, since no API error came first.
  EXPECT_EQ(run_error<PricewellConfigError>(manager(), {.scenario = "top-seller"}).message(),
            "没有可用的 Pricewell 账号");
}

TEST_F(RunTest, TheLoopStopsWhenTheProviderRepeatsOrOutnumbersItsAccounts) {
  // Neither account is known to the fake: each answers 401.
  provider = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{key("key-x", 1), key("key-y", 2)});
  // The provider ignores exclusions and hands back key-x again; the run stops on the repeat
  // instead of retrying it, and the repeat is not reported.
  provider->ignore_exclusion = true;
  EXPECT_EQ(run_error<PricewellApiError>(manager(), {.scenario = "top-seller"}).code(), "PRICEWELL_AUTH_ERROR");
  EXPECT_EQ(provider->summary(),
            (std::vector<std::string>{"get_default", "failure 1 PRICEWELL_AUTH_ERROR", "get_default"}));

  // Three keys from a provider that says it has two: two credentials and
  // one more request at most.
  provider = std::make_shared<RecordingProvider>(
      std::vector<PricewellApiKey>{key("key-x", 1), key("key-y", 2), key("key-z", 3)});
  // Stops after the third failure, with no fourth get_default call.
  provider->count = 2;
  EXPECT_EQ(run_error<PricewellApiError>(manager(), {.scenario = "top-seller"}).code(), "PRICEWELL_AUTH_ERROR");
  EXPECT_EQ(provider->summary(), (std::vector<std::string>{"get_default", "failure 1 PRICEWELL_AUTH_ERROR",
                                                           "get_default", "failure 2 PRICEWELL_AUTH_ERROR",
                                                           "get_default", "failure 3 PRICEWELL_AUTH_ERROR"}));
}

TEST_F(RunTest, WithoutRotationTheFirstRotatableErrorEndsTheRun) {
  // Built with rotation off, so the authentication failure of the unknown key-x cannot move on to
  // key-y.
  provider = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{key("key-x", 1), key("key-y", 2)}, false);
  EXPECT_EQ(run_error<PricewellApiError>(manager(), {.scenario = "top-seller"}).code(), "PRICEWELL_AUTH_ERROR");
  // Such a provider takes no failure reports and is asked without exclusions.
  EXPECT_EQ(provider->summary(), std::vector<std::string>{"get_default"});
  EXPECT_EQ(provider->calls()[0].excluded, std::nullopt);
}

TEST_F(RunTest, SetUpRules) {
  fake.add_account({.api_key = "key-good", .tokens = 1000});
  const auto m = manager({.settings = [&] {
    auto s = settings();
    s.reserve_tokens = 7;
    return s;
  }()});
  // Refusals before any directory or request.
  EXPECT_NE(
      run_error<PricewellConfigError>(m, {.scenario = "top-seller", .export_format = "csv"}).message().find("csv"),
      std::string::npos);
  // An unknown scenario fails with the generic configuration code.
  EXPECT_EQ(run_error<PricewellConfigError>(m, {.scenario = "nope"}).code(), "PRICEWELL_CONFIG_ERROR");
  // Unsafe job ids are refused here as they are in _build_root_dir, with the job-id message.
  for (const std::string id : {"../x", "a/b", ".."})
    EXPECT_NE(run_error<PricewellConfigError>(m, {.scenario = "top-seller", .job_id = id}).message().find("任务编号"),
              std::string::npos)
        << id;
  // Neither the jobs directory nor any request to the fake came from the refusals.
  EXPECT_FALSE(fs::exists(dir / "jobs"));
  EXPECT_TRUE(fake.requests().empty());

  // An empty job id gets a new one; an absent site is US; "de" runs as DE.
  const auto fresh = run(m, {.scenario = "top-seller", .site = "", .job_id = ""});
  // The generated id starts with a prefix built from the scenario and the site.
  EXPECT_TRUE(fresh.job_id.starts_with("Pricewell-TopSeller-US-")) << fresh.job_id;
  EXPECT_EQ(fresh.site, "US");
  // An explicit reserve of 0 is recorded as 0 rather than replaced by the settings' 7, which the
  // fresh run used.
  const auto de = run(m, {.scenario = "top-seller", .site = "de", .job_id = "J-de", .reserve_tokens = 0});
  EXPECT_EQ(de.site, "DE");
  const Json params = Json::parse(read_file(de.params_path));
  // The DE site maps to domain 3 in the normalized params, as US mapped to 1 in the first test.
  EXPECT_EQ(params["normalized_params"]["domain"], 3);
  EXPECT_EQ(params["reserve_tokens"], 0);
  EXPECT_EQ(Json::parse(read_file(fresh.params_path))["reserve_tokens"], 7);

  // A request output directory with "~" lies under the home directory.
  corvix::testing::ScopedEnv home("HOME", (dir / "home").string());
  const auto homed = run(m, {.scenario = "top-seller", .job_id = "J-home", .output_dir = "~/out"});
  EXPECT_EQ(homed.root_dir, (fs::weakly_canonical(dir / "home/out") / "J-home").string());
}

}  // namespace
}  // namespace corvix::pricewell::services::keyward::testing
