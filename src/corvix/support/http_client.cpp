/*
 * HttpClient forwards each call to a transport built by a factory from a companion library. The
 * factory is looked up at the first construction and cached.
 */
#include "corvix/support/http_client.h"

#include <stdexcept>

#include "corvix/support/companion_library.h"
#include "corvix/support/http_transport.h"

namespace corvix::support {
namespace {

using MakeTransport = HttpTransport* (*)(const HttpClientOptions&);

MakeTransport transport_factory() {
  try {
    static const auto make =
        reinterpret_cast<MakeTransport>(companion_entry("libcorvix_support_http_curl.so", "corvix_make_http_transport"));
    return make;
  } catch (const std::runtime_error& e) {
    throw HttpError(std::string("the HTTP transport is not available: ") + e.what());
  }
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : transport_(transport_factory()(options)) {}

// Defined here, where HttpTransport is complete, so unique_ptr can destroy it.
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::get(const std::string& url) { return transport_->get(url); }

HttpResponse HttpClient::download(const std::string& url, const std::filesystem::path& target,
                                  std::uint64_t max_bytes) {
  return transport_->download(url, target, max_bytes);
}

HttpResponse HttpClient::send(const HttpRequest& request) { return transport_->send(request); }

}  // namespace corvix::support
