// The asynchronous client of the product-data API, for tasks of the event
// loop (corvix/support/runtime/).
//
// A client is a scope over one account's key: open() before use, close()
// after it, also when a call failed; the scope never swallows an error. One
// GET per call, the key in the Authorization header (api/protocol.h), the
// reply's JSON object returned; every failure is a PricewellApiError whose
// code says why (its transport cause nested). Cancelling the awaiting task
// aborts the request at once and passes runtime::Cancelled through.
//
//   ApiClientOptions options{.api_key = key.api_key, .settings = settings};
//   PricewellApiClient client(std::move(options));
//   auto read = [](PricewellApiClient& c) { return c.token_status(); };
//   Json status = co_await using_client(client, std::move(read));
//
// (Objects made by braces and lambdas with captures are named before the
// co_await, as the runtime asks: see corvix/support/runtime/task.h.)
//
// Requests go through one pooled AsyncHttpClient shared by the package (or
// the one given), so consecutive clients reuse its connections. Like every
// AsyncHttpClient, the shared one serves the tasks of one event loop at a
// time: clients on a second loop that runs at the same time are given an
// `http` of their own. A client belongs to the task that opened it; it
// holds no lock.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "corvix/pricewell/config.h"
#include "corvix/support/async_http_client.h"
#include "corvix/support/json.h"
#include "corvix/support/runtime/task.h"

namespace corvix::pricewell::api {

using Json = ::corvix::support::Json;
template <class T = void>
using Task = ::corvix::support::runtime::Task<T>;

struct ApiClientOptions {
  std::string api_key;
  // The base URL and the time limit of a call; load_settings() when absent.
  std::optional<config::PricewellSettings> settings;
  // The HTTP client to send through; shared_http_client() when null.
  std::shared_ptr<support::AsyncHttpClient> http;
};

// The package's pooled HTTP client, made at first use.
std::shared_ptr<support::AsyncHttpClient> shared_http_client();

class PricewellApiClient {
 public:
  // Makes no request. Errors of load_settings() pass unchanged.
  explicit PricewellApiClient(ApiClientOptions options);
  PricewellApiClient(const PricewellApiClient&) = delete;
  PricewellApiClient& operator=(const PricewellApiClient&) = delete;

  // Enters the scope. REQUIRES: not open yet.
  Task<void> open();
  // Leaves the scope; `ending_error` is the error that ends it, if any (the
  // caller raises it again afterwards). Closing twice is no error.
  Task<void> close(std::exception_ptr ending_error = nullptr);
  bool is_open() const { return open_; }

  // The account's token status: the API's token fields ("tokensLeft",
  // "refillIn", "refillRate", ...) as an object. Throws PricewellApiError;
  // std::logic_error outside the scope.
  Task<Json> token_status();

  // The JSON object the API answers for `endpoint` (a path such as
  // "/product") with `params` (an object or null) as its query. Throws
  // PricewellApiError; std::invalid_argument for a bad endpoint or params
  // (request_url()); std::logic_error outside the scope. A large reply is
  // parsed on the loop's blocking pool.
  Task<Json> get_json(std::string endpoint, Json params);

 private:
  std::string api_key_;
  config::PricewellSettings settings_;
  std::shared_ptr<support::AsyncHttpClient> http_;
  bool open_ = false;
  bool closed_ = false;
};

// Opens `client`, awaits `body(client)` and closes the client, on success
// and on failure alike (the failure is told to close() and then rethrown).
template <class Body>
auto using_client(PricewellApiClient& client, Body body)
    -> Task<typename std::invoke_result_t<Body&, PricewellApiClient&>::value_type> {
  using R = typename std::invoke_result_t<Body&, PricewellApiClient&>::value_type;
  co_await client.open();
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await body(client);
      result.emplace(true);
    } else {
      result.emplace(co_await body(client));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client.close(failure);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace corvix::pricewell::api
