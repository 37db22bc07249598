#include "corvix/pricewell/api/client.h"

#include <gtest/gtest.h>

#include <exception>
#include <thread>

#include "corvix/pricewell/domain/exceptions.h"
#include "corvix/support/runtime/event_loop.h"
#include "testing/pricewell_fake.h"

namespace corvix::pricewell::api {
namespace {

using corvix::testing::FakeAccount;
using corvix::testing::FakeFault;
using corvix::testing::FakePricewellApi;
using domain::PricewellApiError;
using support::runtime::EventLoop;

constexpr const char* kKey = "key-main-0123456789";

class ApiClientTest : public ::testing::Test {
 protected:
  ApiClientTest() {
    fake.add_account({.api_key = kKey, .tokens = 10, .capacity = 20, .refill_rate = 4});
    fake.add_account({.api_key = "key-denied", .forbidden = true});
    fake.set_response("/product", Json::parse(R"({"products": [{"asin": "B01", "title": "集线器"}]})"));
    fake.set_cost("/product", 3);
    fake.start();
  }

  config::PricewellSettings settings(double timeout = 5.0) const {
    config::PricewellSettings s;
    s.base_url = fake.base_url();
    s.request_timeout_seconds = timeout;
    return s;
  }

  // Runs one call in a fresh, opened client and closes it.
  Json call(const std::string& key, const std::string& endpoint, Json params = nullptr, double timeout = 5.0) {
    auto body = [&]() -> Task<Json> {
      PricewellApiClient client({.api_key = key, .settings = settings(timeout)});
      auto run = [&](PricewellApiClient& c) { return c.get_json(endpoint, params); };
      co_return co_await using_client(client, std::move(run));
    };
    return loop.run(body());
  }

  PricewellApiError error_of(const std::string& key, const std::string& endpoint, double timeout = 5.0) {
    try {
      call(key, endpoint, nullptr, timeout);
    } catch (const PricewellApiError& e) {
      EXPECT_EQ(std::string(e.what()).find(key), std::string::npos) << e.what();
      return e;
    }
    ADD_FAILURE() << "no error for " << endpoint;
    return PricewellApiError("NONE", "");
  }

  corvix::testing::NoProxy no_proxy;
  FakePricewellApi fake;
  EventLoop loop;
};

TEST_F(ApiClientTest, TokenStatusAndJsonCallsCarryTheKeyOnlyInTheHeader) {
  auto body = [&]() -> Task<std::pair<Json, Json>> {
    PricewellApiClient client({.api_key = kKey, .settings = settings()});
    co_await client.open();
    Json status = co_await client.token_status();
    Json params = Json::parse(R"({"domain": 1, "asin": "B01,B02", "stats": true})");
    Json product = co_await client.get_json("/product", std::move(params));
    co_await client.close();
    co_return std::make_pair(std::move(status), std::move(product));
  };
  const auto [status, product] = loop.run(body());
  EXPECT_EQ(status.dump(), R"({"timestamp":1767225600000,"tokensLeft":10,"refillIn":60000,"refillRate":4,)"
                           R"("tokenFlowReduction":0.0,"tokensConsumed":0})");
  EXPECT_EQ(product["tokensLeft"], 7);
  EXPECT_EQ(product["tokensConsumed"], 3);
  EXPECT_EQ(product["products"][0]["title"], "集线器");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/token");
  EXPECT_EQ(requests[1].target, "/product?domain=1&asin=B01%2CB02&stats=1");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.api_key, kKey);
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_EQ(r.target.find(kKey), std::string::npos);
  }
}

TEST_F(ApiClientTest, RefusalsBecomeCodedErrors) {
  const auto unknown = error_of("key-unknown", "/token");
  EXPECT_EQ(unknown.code(), "PRICEWELL_AUTH_ERROR");
  EXPECT_EQ(unknown.message(), "Pricewell API 密钥无效或已失效（HTTP 401）：invalid API key");
  EXPECT_EQ(error_of("key-denied", "/token").code(), "PRICEWELL_FORBIDDEN");

  call(kKey, "/product");
  call(kKey, "/product");
  call(kKey, "/product");  // 1 token left
  const auto short_quota = error_of(kKey, "/product");
  EXPECT_EQ(short_quota.code(), "PRICEWELL_QUOTA_INSUFFICIENT");
  EXPECT_EQ(short_quota.status_code(), 402);
  EXPECT_EQ(short_quota.retry_after_seconds(), 60);
  fake.advance(std::chrono::seconds(59));
  EXPECT_EQ(error_of(kKey, "/product").retry_after_seconds(), 1);
  fake.advance(std::chrono::seconds(1));
  EXPECT_EQ(call(kKey, "/token")["tokensLeft"], 5);
  EXPECT_EQ(call(kKey, "/product")["tokensLeft"], 2);
}

TEST_F(ApiClientTest, ScriptedFaults) {
  fake.fail(kKey, {.status = 429, .body = R"({"error": {"message": "too many requests"}})",
                   .headers = {{"Retry-After", "30"}}});
  fake.fail(kKey, {.status = 503, .body = "<html>down</html>", .path = "/product"});
  fake.fail(kKey, {.status = 200, .body = "[1, 2]"});
  fake.fail(kKey, {.status = 200, .body = std::string("{\"error\": \"") + kKey + "\""});
  fake.fail(kKey, {.status = 0});

  const auto limited = error_of(kKey, "/token");
  EXPECT_EQ(limited.code(), "PRICEWELL_RATE_LIMITED");
  EXPECT_EQ(limited.retry_after_seconds(), 30);
  EXPECT_EQ(limited.to_dict()["retry_after_seconds"], 30);
  // The 503 waits for its endpoint; the next fault in line is served first.
  EXPECT_EQ(error_of(kKey, "/token").code(), "PRICEWELL_BAD_RESPONSE");
  EXPECT_EQ(error_of(kKey, "/product").code(), "PRICEWELL_SERVER_ERROR");
  EXPECT_EQ(error_of(kKey, "/token").code(), "PRICEWELL_BAD_RESPONSE");
  const auto dropped = error_of(kKey, "/token");
  EXPECT_EQ(dropped.code(), "PRICEWELL_NETWORK_ERROR");
  EXPECT_FALSE(dropped.status_code());
  EXPECT_EQ(call(kKey, "/token")["tokensLeft"], 10);
}

TEST_F(ApiClientTest, SlowReplyIsATimeoutWithItsCauseKept) {
  fake.fail(kKey, {.status = 200, .delay = std::chrono::milliseconds(300)});
  try {
    call(kKey, "/token", nullptr, 0.1);
    ADD_FAILURE() << "no time-out";
  } catch (const PricewellApiError& e) {
    EXPECT_EQ(e.code(), "PRICEWELL_TIMEOUT");
    EXPECT_EQ(e.message(), "Pricewell 请求超时（0.1 秒）");
    EXPECT_THROW(std::rethrow_if_nested(e), support::HttpTimeoutError);
  }
}

TEST_F(ApiClientTest, AReplyPastTheLimitIsABadResponseWithItsCauseKept) {
  auto body = [&]() -> Task<Json> {
    config::PricewellSettings limited = settings();
    limited.max_reply_bytes = 16;
    PricewellApiClient client({.api_key = kKey, .settings = std::move(limited)});
    auto run = [](PricewellApiClient& c) { return c.get_json("/product", nullptr); };
    co_return co_await using_client(client, std::move(run));
  };
  try {
    loop.run(body());
    ADD_FAILURE() << "no error";
  } catch (const PricewellApiError& e) {
    EXPECT_EQ(e.code(), "PRICEWELL_BAD_RESPONSE");
    EXPECT_EQ(e.message(), "Pricewell 返回的内容超过 16 字节的上限（CORVIX_PRICEWELL_MAX_REPLY_BYTES）");
    EXPECT_THROW(std::rethrow_if_nested(e), support::HttpReplyTooLarge);
  }
  // The same reply within the limit.
  EXPECT_EQ(call(kKey, "/product")["products"][0]["asin"], "B01");
}

TEST_F(ApiClientTest, ScopeClosesOnFailureAndRefusesUseOutsideIt) {
  auto body = [&]() -> Task<bool> {
    PricewellApiClient client({.api_key = "key-unknown", .settings = settings()});
    bool threw = false;
    try {
      co_await client.token_status();
    } catch (const std::logic_error&) {
      threw = true;
    }
    auto read = [](PricewellApiClient& c) { return c.token_status(); };
    std::exception_ptr failure;
    try {
      co_await using_client(client, std::move(read));
    } catch (const PricewellApiError&) {
      failure = std::current_exception();
    }
    co_return threw && failure && !client.is_open();
  };
  EXPECT_TRUE(loop.run(body()));
  EXPECT_THROW(call(kKey, "../token"), std::invalid_argument);
}

TEST_F(ApiClientTest, CancellationAbortsTheRequest) {
  fake.fail(kKey, {.status = 200, .delay = std::chrono::milliseconds(400)});
  auto body = [&]() -> Task<Json> {
    PricewellApiClient client({.api_key = kKey, .settings = settings()});
    auto read = [](PricewellApiClient& c) { return c.token_status(); };
    co_return co_await using_client(client, std::move(read));
  };
  auto handle = loop.spawn(body());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  handle.cancel();
  EXPECT_THROW(handle.wait(), support::runtime::Cancelled);
}

}  // namespace
}  // namespace corvix::pricewell::api
