#include "corvix/support/async_http_client.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "corvix/support/async_http/curl_pool.h"
#include "corvix/support/http_header_lines.h"

namespace corvix::support {
namespace {

namespace asio = boost::asio;
using async_http::Clock;
using async_http::CurlPool;
using async_http::CurlPoolRegistry;
using async_http::Transfer;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpError("libcurl could not be initialised");
  });
}

// libcurl's callbacks for one transfer: the reply, and the progress that
// keeps the read time-out away. No exception may unwind through libcurl:
// a failure is kept with the transfer, which the callback then aborts, and
// the pool hands it to the awaiting task.

size_t abort_with_current_exception(Transfer& transfer) noexcept {
  transfer.error = std::current_exception();
  return CURL_WRITEFUNC_ERROR;
}

size_t on_header(char* data, size_t size, size_t count, void* transfer_ptr) noexcept {
  auto* transfer = static_cast<Transfer*>(transfer_ptr);
  transfer->last_progress = Clock::now();
  try {
    detail::read_header_line(transfer->response, std::string_view(data, size * count));
  } catch (...) {
    return abort_with_current_exception(*transfer);
  }
  return size * count;
}

// The most the announced length of a reply reserves at once: a peer's
// header alone never makes us take more.
constexpr curl_off_t MAX_BODY_RESERVE = 64 * 1024 * 1024;

size_t on_body(char* data, size_t size, size_t count, void* transfer_ptr) noexcept {
  auto* transfer = static_cast<Transfer*>(transfer_ptr);
  transfer->last_progress = Clock::now();
  const std::size_t n = size * count;
  try {
    std::string& body = transfer->response.body;
    if (n > transfer->max_body - body.size()) throw HttpReplyTooLarge(transfer->max_body);
    // Enough for one turn of the loop: the bytes offered now are held back
    // by libcurl and offered again once the pool resumes the transfer. Not
    // while libcurl hands back what it held: pausing again would have it
    // copy the rest of that once more, each turn. Nor in an encoded reply:
    // libcurl would decode the rest of what it has read into its own
    // buffer, past the limit, before offering any of it again.
    if (transfer->unyielded_bytes >= async_http::BODY_BYTES_PER_TURN && !transfer->resuming &&
        !transfer->response.header("Content-Encoding")) {
      transfer->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (body.empty()) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
        // An encoded body's length counts its compressed bytes, which say
        // nothing about its size once decoded.
        if (static_cast<std::uint64_t>(length) > transfer->max_body && !transfer->response.header("Content-Encoding"))
          throw HttpReplyTooLarge(transfer->max_body);
        // Room for the whole announced body at once: growing by doubling
        // would copy a large reply over and over on the loop.
        const auto cap = static_cast<curl_off_t>(std::min<std::uint64_t>(transfer->max_body, MAX_BODY_RESERVE));
        body.reserve(static_cast<std::size_t>(std::min(length, cap)));
      }
    }
    body.append(data, n);
    transfer->unyielded_bytes += n;
  } catch (...) {
    return abort_with_current_exception(*transfer);
  }
  return n;
}

int on_progress(void* transfer_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) noexcept {
  auto* transfer = static_cast<Transfer*>(transfer_ptr);
  if (uploaded != transfer->uploaded) {
    transfer->uploaded = uploaded;
    transfer->last_progress = Clock::now();
  }
  return 0;
}

// Called once a connection is ready (new or reused), before the request
// goes out: from here on the read time-out applies.
int on_connected(void* transfer_ptr, char*, char*, int, int) noexcept {
  auto* transfer = static_cast<Transfer*>(transfer_ptr);
  transfer->connected = true;
  transfer->last_progress = Clock::now();
  return CURL_PREREQFUNC_OK;
}

std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& query) {
  if (query.empty()) return url;
  std::string fragment;
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.erase(hash);
  }
  char separator = url.find('?') == std::string::npos ? '?' : (url.back() == '?' || url.back() == '&' ? '\0' : '&');
  for (const auto& [name, value] : query) {
    char* n = curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size()));
    char* v = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    if (!n || !v) {
      curl_free(n);
      curl_free(v);
      throw std::bad_alloc();
    }
    if (separator) url += separator;
    url += n;
    url += '=';
    url += v;
    curl_free(n);
    curl_free(v);
    separator = '&';
  }
  return url + fragment;
}

void append_header(Transfer& transfer, const std::string& line) {
  curl_slist* next = curl_slist_append(transfer.header_list, line.c_str());
  if (!next) throw std::bad_alloc();
  transfer.header_list = next;
}

std::shared_ptr<Transfer> make_transfer(AsyncHttpRequest request, const AsyncHttpClientOptions& options) {
  auto transfer = std::make_shared<Transfer>();
  CURL* easy = transfer->easy;
  transfer->url = with_query(std::move(request.url), request.query);
  transfer->body = std::move(request.body);
  transfer->timeouts = request.timeouts.value_or(options.timeouts);
  transfer->max_body = request.max_body_bytes.value_or(options.max_body_bytes);
  for (const auto& header : request.headers) {
    if (header.name.find_first_of(":\r\n") != std::string::npos ||
        header.value.find_first_of("\r\n") != std::string::npos)
      throw HttpError("header " + header.name + " holds a line break or colon in its name");
    // "Name;" is libcurl's way to send a header with an empty value.
    append_header(*transfer, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // No "Expect: 100-continue" pause before a large body.
  append_header(*transfer, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "corvix");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer->timeouts.connect.count()));
  // The pool closes idle connections itself; libcurl must not drop them sooner.
  const auto idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(options.idle_expiry).count() + 1;
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(idle_seconds, 118)));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
  if (options.test_hooks.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.test_hooks.ca_file->c_str());
  if (!options.test_hooks.connect_to.empty()) {
    // Kept with the header list: libcurl reads both until the end.
    curl_slist* connect_to = nullptr;
    for (const auto& entry : options.test_hooks.connect_to) {
      curl_slist* next = curl_slist_append(connect_to, entry.c_str());
      if (!next) {
        curl_slist_free_all(connect_to);
        throw std::bad_alloc();
      }
      connect_to = next;
    }
    transfer->connect_to = connect_to;
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  }

  const std::string& method = request.method;
  const bool sends_body = !transfer->body.empty() || method == "POST" || method == "PUT";
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else if (method != "GET" || sends_body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sends_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
  }
  return transfer;
}

}  // namespace

AsyncHttpClient::AsyncHttpClient(AsyncHttpClientOptions options) : options_(std::move(options)) { global_init(); }

AsyncHttpClient::~AsyncHttpClient() {
  if (!pool_ || pool_->shut_down()) return;
  if (pool_->io().get_executor().running_in_this_thread()) return;
  // Its sockets and timers belong to the loop: let the loop drop them.
  asio::io_context& io = pool_->io();
  asio::post(io, [pool = std::move(pool_)] {});
}

runtime::Task<HttpResponse> AsyncHttpClient::get(std::string url) {
  AsyncHttpRequest request;
  request.url = std::move(url);
  co_return co_await send(std::move(request));
}

runtime::Task<HttpResponse> AsyncHttpClient::get(std::string url, std::vector<HttpHeader> headers) {
  AsyncHttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  co_return co_await send(std::move(request));
}

runtime::Task<HttpResponse> AsyncHttpClient::send(AsyncHttpRequest request) {
  co_await runtime::throw_if_cancelled();
  runtime::Executor executor = co_await asio::this_coro::executor;
  // Every event loop runs on an io_context.
  auto* io = static_cast<asio::io_context*>(&asio::query(executor, asio::execution::context));
  if (!pool_ || pool_->shut_down()) {
    pool_ = std::make_shared<CurlPool>(*io, options_);
    asio::use_service<CurlPoolRegistry>(*io).add(pool_);
  } else if (&pool_->io() != io) {
    throw std::logic_error("AsyncHttpClient used from the tasks of two event loops");
  }
  std::shared_ptr<CurlPool> pool = pool_;
  std::shared_ptr<Transfer> transfer = make_transfer(std::move(request), options_);

  std::function<void(runtime::Resume)> start = [pool, transfer](runtime::Resume resume) {
    transfer->resume = std::move(resume);
    try {
      pool->submit(transfer);
    } catch (...) {
      transfer->error = std::current_exception();
      auto resume_now = std::move(transfer->resume);
      transfer->resume = nullptr;
      resume_now();
    }
  };
  std::function<void()> on_cancel = [weak_pool = std::weak_ptr<CurlPool>(pool),
                                     weak_transfer = std::weak_ptr<Transfer>(transfer)] {
    auto pool = weak_pool.lock();
    auto transfer = weak_transfer.lock();
    if (pool && transfer) pool->cancel(transfer);
  };
  co_await runtime::suspend(std::move(start), std::move(on_cancel));
  if (transfer->error) std::rethrow_exception(transfer->error);
  co_return std::move(transfer->response);
}

}  // namespace corvix::support
