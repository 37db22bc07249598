// A loopback fake of the Pricewell product-data API, for tests of the API
// client and of jobs that run against it.
//
// It speaks what the client speaks: GET <base><endpoint>?<params>, the key in
// "Authorization: Bearer <key>", JSON replies that start with the account's
// token fields ("timestamp", "tokensLeft", "refillIn", "refillRate",
// "tokenFlowReduction", "tokensConsumed") followed by the data set for the
// endpoint. GET /token answers the token fields alone and costs nothing.
//
// Each key has a token bucket on the fake's own clock (which only advance()
// moves, so no test waits): every whole minute adds `refill_rate` tokens, up
// to `capacity`; a call costs its endpoint's cost (1 unless set) and is
// answered 402 when the bucket holds less. An unknown or missing key gets
// 401, a forbidden account 403. Faults are scripted per key and served in
// order before anything else; every request is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvix/support/json.h"
#include "testing/loopback_server.h"

namespace corvix::testing {

struct FakeAccount {
  std::string api_key;
  std::int64_t tokens = 100;  // at the start
  std::int64_t capacity = 100;
  std::int64_t refill_rate = 5;  // tokens per minute
  bool forbidden = false;
};

struct FakeFault {
  // HTTP status of the scripted reply; 0 drops the connection without one.
  int status = 500;
  // The reply body; {"error": {"message": "scripted fault"}} when absent.
  std::optional<std::string> body;
  std::map<std::string, std::string> headers;
  // Only requests for this endpoint take the fault; any when absent.
  std::optional<std::string> path;
  // Real time the reply waits (for client time-outs; keep it short).
  std::chrono::milliseconds delay{0};
  int times = 1;
};

struct FakeApiRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> params;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string api_key;                         // from the Authorization header; "" when none
};

class FakePricewellApi {
 public:
  using Json = ::corvix::support::Json;

  FakePricewellApi();
  FakePricewellApi(const FakePricewellApi&) = delete;
  FakePricewellApi& operator=(const FakePricewellApi&) = delete;

  // Set up before or after start(); all calls are thread-safe.
  void add_account(FakeAccount account);
  void set_response(const std::string& endpoint, Json data);
  void set_cost(const std::string& endpoint, std::int64_t tokens);
  void fail(const std::string& api_key, FakeFault fault);
  void advance(std::chrono::milliseconds elapsed);

  void start();
  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  std::vector<FakeApiRequest> requests() const;
  // The token fields the key's next /token reply would carry.
  Json token_fields(const std::string& api_key) const;

  // The fake's clock starts at this Unix time (milliseconds).
  static constexpr std::int64_t kStartUnixMs = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

 private:
  struct Bucket {
    FakeAccount account;
    std::int64_t tokens = 0;
    std::int64_t refilled_minutes = 0;
    std::deque<FakeFault> faults;
  };
  void handle(const httplib::Request& request, httplib::Response& response);
  void refill(Bucket& bucket) const;
  Json token_fields_locked(const Bucket& bucket, std::int64_t consumed) const;

  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, Json> responses_;
  std::map<std::string, std::int64_t> costs_;
  std::vector<FakeApiRequest> requests_;
  std::int64_t now_ms_ = 0;
};

}  // namespace corvix::testing
