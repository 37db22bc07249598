#include "corvix/pricewell/api/client.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "corvix/pricewell/api/protocol.h"

namespace corvix::pricewell::api {
namespace {

// Replies from this size on are parsed off the loop; smaller ones (token
// statuses, errors) are not worth the trip.
constexpr std::size_t LARGE_REPLY_BYTES = 64 * 1024;

}  // namespace

std::shared_ptr<support::AsyncHttpClient> shared_http_client() {
  static std::mutex mutex;
  static std::shared_ptr<support::AsyncHttpClient> client;
  std::lock_guard<std::mutex> lock(mutex);
  if (!client) client = std::make_shared<support::AsyncHttpClient>();
  return client;
}

PricewellApiClient::PricewellApiClient(ApiClientOptions options)
    : api_key_(std::move(options.api_key)),
      settings_(options.settings ? std::move(*options.settings) : config::load_settings()),
      http_(options.http ? std::move(options.http) : shared_http_client()) {}

Task<void> PricewellApiClient::open() {
  if (open_ || closed_) throw std::logic_error("a PricewellApiClient is opened once");
  open_ = true;
  co_return;
}

Task<void> PricewellApiClient::close(std::exception_ptr) {
  // Nothing of the scope outlives it: the connections belong to the pool.
  open_ = false;
  closed_ = true;
  co_return;
}

Task<Json> PricewellApiClient::token_status() {
  std::string endpoint(TOKEN_STATUS_ENDPOINT);
  Json none;
  co_return co_await get_json(std::move(endpoint), std::move(none));
}

Task<Json> PricewellApiClient::get_json(std::string endpoint, Json params) {
  if (!open_) throw std::logic_error("a PricewellApiClient is used between open() and close() only");
  const std::chrono::duration<double> limit(settings_.request_timeout_seconds);
  const auto phase_limit = std::chrono::ceil<std::chrono::milliseconds>(limit);

  support::AsyncHttpRequest request;
  request.url = request_url(settings_.base_url, endpoint, params);
  request.headers.push_back({"Authorization", authorization_header(api_key_)});
  request.headers.push_back({"Accept", "application/json"});
  request.timeouts = support::AsyncHttpTimeouts{.connect = phase_limit, .read = phase_limit, .pool = phase_limit};
  request.max_body_bytes = settings_.max_reply_bytes;

  support::HttpResponse response;
  try {
    response = co_await http_->send(std::move(request));
  } catch (const support::HttpTimeoutError&) {
    std::throw_with_nested(timeout_error(limit));
  } catch (const support::HttpReplyTooLarge& error) {
    std::throw_with_nested(reply_too_large_error(error.limit()));
  } catch (const support::HttpError& error) {
    std::throw_with_nested(network_error(error.what(), api_key_));
  }
  Reply reply;
  reply.status = response.status;
  reply.body = std::move(response.body);
  reply.retry_after = response.header("Retry-After");
  if (reply.body.size() < LARGE_REPLY_BYTES) co_return read_reply(reply, api_key_);
  // A large reply is read (and its text freed) on the blocking pool: parsing
  // megabytes would hold the loop and every request it serves meanwhile.
  auto read_large = [reply = std::move(reply), key = api_key_]() mutable {
    Json value = read_reply(reply, key);
    std::string().swap(reply.body);
    return value;
  };
  co_return co_await support::runtime::run_blocking(std::move(read_large));
}

}  // namespace corvix::pricewell::api
