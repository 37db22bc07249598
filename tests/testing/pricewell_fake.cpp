/*
 * Implements the fake as one catch-all GET handler on a LoopbackServer. All state sits behind one
 * mutex: the buckets per key, endpoint data and costs, the request log and the fake clock.
 * handle() first records the request and takes the first matching scripted fault for the key, then
 * acts that fault out after releasing the lock, so its delay doesn't block other calls. Otherwise
 * it authorizes, refills, charges and answers from the bucket under the lock. Buckets are refilled
 * lazily from the clock whenever they are read.
 */
#include "testing/pricewell_fake.h"

#include <algorithm>
#include <thread>

#include "corvix/support/json_text.h"

namespace corvix::testing {
namespace {

using Json = ::corvix::support::Json;

// With a charset: the server library compresses a bare "application/json"
// for a client that accepts it (ours do), and compressing a large reply
// would take far longer than anything the tests and benchmarks measure.
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

void reply_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(support::dump_compact(body), JSON_TYPE);
}

Json error_body(const std::string& message) { return {{"error", {{"message", message}}}}; }

}  // namespace

FakePricewellApi::FakePricewellApi() {
  server_.http().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });
}

void FakePricewellApi::add_account(FakeAccount account) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket bucket;
  bucket.tokens = account.tokens;
  // The refill baseline starts at the current minute, so time that passed before the account
  // existed adds no tokens.
  bucket.refilled_minutes = now_ms_ / 60'000;
  std::string key = account.api_key;
  bucket.account = std::move(account);
  // Faults scripted before the account was added stay.
  if (auto old = buckets_.find(key); old != buckets_.end()) bucket.faults = std::move(old->second.faults);
  buckets_[key] = std::move(bucket);
}

void FakePricewellApi::set_response(const std::string& endpoint, Json data) {
  std::lock_guard<std::mutex> lock(mutex_);
  responses_[endpoint] = std::move(data);
}

void FakePricewellApi::set_cost(const std::string& endpoint, std::int64_t tokens) {
  std::lock_guard<std::mutex> lock(mutex_);
  costs_[endpoint] = tokens;
}

void FakePricewellApi::fail(const std::string& api_key, FakeFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  buckets_[api_key].faults.push_back(std::move(fault));
}

void FakePricewellApi::advance(std::chrono::milliseconds elapsed) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ms_ += elapsed.count();
}

void FakePricewellApi::start() { server_.start(); }

std::string FakePricewellApi::base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

std::vector<FakeApiRequest> FakePricewellApi::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

Json FakePricewellApi::token_fields(const std::string& api_key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = buckets_.find(api_key);
  // An unknown key gives a null Json.
  if (it == buckets_.end()) return nullptr;
  // This refills a copy, so reading the fields never changes the stored bucket.
  Bucket bucket = it->second;
  refill(bucket);
  return token_fields_locked(bucket, 0);
}

void FakePricewellApi::refill(Bucket& bucket) const {
  const std::int64_t minute = now_ms_ / 60'000;
  if (minute <= bucket.refilled_minutes) return;
  const std::int64_t added = (minute - bucket.refilled_minutes) * bucket.account.refill_rate;
  // Example: refilled_minutes 2 and now_ms_ 185000 give minute 3 and added 5 (at rate 5); 98
  // tokens with capacity 100 become min(100, 103) = 100. The outer max keeps a bucket that starts
  // above capacity from being cut down to it.
  bucket.tokens = std::max(bucket.tokens, std::min(bucket.account.capacity, bucket.tokens + added));
  bucket.refilled_minutes = minute;
}

Json FakePricewellApi::token_fields_locked(const Bucket& bucket, std::int64_t consumed) const {
  Json out = Json::object();
  out["timestamp"] = kStartUnixMs + now_ms_;
  out["tokensLeft"] = bucket.tokens;
  // The milliseconds until the next whole minute: at now_ms_ 185000 this is 55000, and exactly on
  // a minute it is the full 60000.
  out["refillIn"] = 60'000 - now_ms_ % 60'000;
  out["refillRate"] = bucket.account.refill_rate;
  out["tokenFlowReduction"] = 0.0;
  out["tokensConsumed"] = consumed;
  return out;
}

void FakePricewellApi::handle(const httplib::Request& request, httplib::Response& response) {
  FakeApiRequest recorded{.method = request.method, .path = request.path, .target = request.target,
                           .params = {request.params.begin(), request.params.end()}};
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    recorded.headers[lower] = value;
  }
  const std::string authorization = request.get_header_value("Authorization");
  // The key is everything after the 7-character "Bearer " prefix. Without such a header the key
  // stays empty.
  if (authorization.starts_with("Bearer ")) recorded.api_key = authorization.substr(7);

  std::optional<FakeFault> fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(recorded);
    const auto it = buckets_.find(recorded.api_key);
    if (it != buckets_.end()) {
      auto& faults = it->second.faults;
      // Faults are searched in the order they were scripted; the first one that has no path, or
      // the request's path, is taken.
      const auto match = std::find_if(faults.begin(), faults.end(), [&](const FakeFault& f) {
        return !f.path || *f.path == request.path;
      });
      if (match != faults.end()) {
        fault = *match;
        // A fault with times 3 serves three requests. A fault with times 0 or less still serves
        // one, then goes.
        if (--match->times <= 0) faults.erase(match);
      }
    }
  }
  if (fault) {
    // The lock is already released here, so a long delay holds up only this connection.
    if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
    if (fault->status == 0) {
      // A content provider that gives up makes the server drop the connection.
      response.set_content_provider(
          1024, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    for (const auto& [name, value] : fault->headers) response.set_header(name, value);
    response.status = fault->status;
    response.set_content(fault->body.value_or(error_body("scripted fault").dump()), JSON_TYPE);
    return;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = buckets_.find(recorded.api_key);
  // A bucket with an empty account key exists only because fail() created it, so such a key still
  // gets 401, as does a request with no key.
  if (it == buckets_.end() || it->second.account.api_key.empty()) {
    reply_json(response, 401, error_body("invalid API key"));
    return;
  }
  Bucket& bucket = it->second;
  if (bucket.account.forbidden) {
    reply_json(response, 403, error_body("access to this API is not granted"));
    return;
  }
  refill(bucket);
  const bool is_token = request.path == "/token";
  const auto cost_it = costs_.find(request.path);
  // /token is free. Any other endpoint costs what set_cost gave it, or 1.
  const std::int64_t cost = is_token ? 0 : cost_it == costs_.end() ? 1 : cost_it->second;
  // A refused call leaves the tokens untouched and reports tokensConsumed 0.
  if (bucket.tokens < cost) {
    Json body = token_fields_locked(bucket, 0);
    body["error"] = {{"message", "not enough tokens"}};
    reply_json(response, 402, body);
    return;
  }
  bucket.tokens -= cost;
  Json body = token_fields_locked(bucket, cost);
  if (!is_token) {
    const auto data = responses_.find(request.path);
    // The endpoint's data is merged after the token fields, so a data key with the same name as a
    // token field replaces it. Data that is not a JSON object is ignored.
    if (data != responses_.end() && data->second.is_object())
      for (const auto& [key, value] : data->second.items()) body[key] = value;
  }
  reply_json(response, 200, body);
}

}  // namespace corvix::testing
