// A small world for job runs: the loopback fake of the product-data API, a
// file-service stand-in, a job directory in a temporary folder, an event
// loop, a key provider that records what it is asked and told, and a refill
// sleeper that moves the fake's clock instead of waiting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvix/pricewell/services/keyward.h"
#include "corvix/support/runtime/event_loop.h"
#include "sendbay/sendbay_fixture.h"
#include "testing/fixtures.h"
#include "testing/pricewell_fake.h"
#include "testing/upload_server.h"

namespace corvix::pricewell::services::keyward::testing {

namespace fs = std::filesystem;
using accounts::PricewellApiKey;
using domain::PricewellApiError;
using domain::PricewellConfigError;
using domain::PricewellError;
using domain::PricewellQuotaError;
using support::runtime::EventLoop;

inline PricewellApiKey key(std::string api_key, Json account_id, std::optional<std::string> label = std::nullopt) {
  return {.api_key = std::move(api_key), .account_id = std::move(account_id), .label = std::move(label)};
}

// Hands out its keys in order, honouring the exclusion set (unless told to
// ignore it), and records every call. Its calls come from the loop's
// blocking pool, one at a time.
class RecordingProvider : public accounts::ApiKeyProvider {
 public:
  struct Call {
    std::string what;  // "get_default", "success", "failure"
    Json account_id;
    std::optional<std::set<std::int64_t>> excluded;  // get_default
    std::string code;                                // failure: the error's code
    std::optional<Json> quota;                       // success, failure
  };

  explicit RecordingProvider(std::vector<PricewellApiKey> keys, bool rotation = true)
      : keys_(std::move(keys)), rotation_(rotation) {}

  PricewellApiKey get_default(const std::set<std::int64_t>* excluded) override {
    std::lock_guard<std::mutex> lock(mutex_);
    note_thread();
    calls_.push_back({.what = "get_default",
                      .account_id = nullptr,
                      .excluded = excluded ? std::optional(*excluded) : std::nullopt,
                      .code = "",
                      .quota = std::nullopt});
    for (const auto& k : keys_) {
      const auto id = accounts::account_id_value(k.account_id);
      if (!ignore_exclusion && excluded && id && excluded->contains(*id)) continue;
      return k;
    }
    throw PricewellConfigError("没有可用的 Pricewell 账号");
  }
  bool supports_rotation() const override { return rotation_; }
  std::optional<std::size_t> account_count() override { return count; }
  std::vector<std::string> known_api_keys() override {
    std::vector<std::string> out;
    for (const auto& k : keys_) out.push_back(k.api_key);
    return out;
  }
  void report_success(const PricewellApiKey& credential, const Json& quota) override {
    std::lock_guard<std::mutex> lock(mutex_);
    note_thread();
    calls_.push_back(
        {.what = "success", .account_id = credential.account_id, .excluded = {}, .code = "", .quota = quota});
  }
  void report_failure(const PricewellApiKey& credential, const std::exception& error,
                      const std::optional<Json>& quota) override {
    const auto* coded = dynamic_cast<const PricewellError*>(&error);
    std::lock_guard<std::mutex> lock(mutex_);
    note_thread();
    calls_.push_back({.what = "failure",
                      .account_id = credential.account_id,
                      .excluded = {},
                      .code = coded ? coded->code() : "?",
                      .quota = quota});
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // "get_default", "failure 1 PRICEWELL_AUTH_ERROR", "success 3": the calls
  // in short.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      std::string line = c.what;
      if (c.what != "get_default") line += " " + c.account_id.dump();
      if (!c.code.empty()) line += " " + c.code;
      out.push_back(line);
    }
    return out;
  }

  // True once a call came from an event loop's own thread.
  bool called_on_loop_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_loop_thread_;
  }

  bool ignore_exclusion = false;
  std::optional<std::size_t> count;

 private:
  void note_thread() { on_loop_thread_ = on_loop_thread_ || EventLoop::current() != nullptr; }

  bool on_loop_thread_ = false;
  std::vector<PricewellApiKey> keys_;
  bool rotation_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

class JobTest : public ::testing::Test {
 protected:
  JobTest() {
    fake.set_response("/topseller", Json::parse(R"({"sellerIdList": ["A1SELLER", "A2SELLER"]})"));
    fake.set_cost("/topseller", 50);
    fake.start();
  }

  PricewellSettings settings() const {
    PricewellSettings s;
    s.output_dir = dir / "jobs";
    s.base_url = fake.base_url();
    s.request_timeout_seconds = 5;
    return s;
  }

  // Moves the fake's clock by the wait and lets other tasks run once.
  RefillSleeper recording_sleeper() {
    return [this](std::chrono::duration<double> wait) {
      sleeps.push_back(wait.count());
      fake.advance(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
      return support::runtime::yield_now();
    };
  }

  // Options over `provider` (the test's own when not given) with the fake
  // sleeper and an upload client that posts to the stand-in.
  KeywardOptions options(KeywardOptions options = {}) {
    if (!options.settings) options.settings = settings();
    if (!options.api_key_provider) options.api_key_provider = provider;
    if (!options.refill_sleeper) options.refill_sleeper = recording_sleeper();
    if (!options.upload_client)
      options.upload_client = shared::sendbay::FileUploadClientOptions{
          .endpoint = uploads.url("/v1/file/upload"), .auth_client = auth, .sleeper = upload_pauses};
    if (!options.jwt) options.jwt = "caller-jwt";
    return options;
  }
  PricewellKeyward manager(KeywardOptions o = {}) { return PricewellKeyward(options(std::move(o))); }

  PricewellScenarioResult run(const PricewellKeyward& m, PricewellScenarioRequest request) {
    return loop.run(m.run(std::move(request)));
  }

  // The error a run ends with, as E; fails the test when it ends otherwise.
  template <class E>
  E run_error(const PricewellKeyward& m, PricewellScenarioRequest request) {
    try {
      run(m, std::move(request));
    } catch (const E& e) {
      return e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another error: " << e.what();
      throw;
    }
    ADD_FAILURE() << "no error";
    throw std::logic_error("no error");
  }

  shared::sendbay::testing::CleanUploadEnvironment clean_upload_env;
  corvix::testing::NoProxy no_proxy;
  corvix::testing::FakePricewellApi fake;
  corvix::testing::UploadServer uploads;
  corvix::testing::TempDir dir;
  std::shared_ptr<shared::sendbay::testing::FakeAuthClient> auth =
      std::make_shared<shared::sendbay::testing::FakeAuthClient>();
  std::shared_ptr<shared::sendbay::testing::RecordingSleeper> upload_pauses =
      std::make_shared<shared::sendbay::testing::RecordingSleeper>();
  std::shared_ptr<RecordingProvider> provider =
      std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{key("key-good", 1, "main")});
  std::vector<double> sleeps;
  EventLoop loop;
};

}  // namespace corvix::pricewell::services::keyward::testing
