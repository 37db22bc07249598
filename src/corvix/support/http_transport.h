// What HttpClient forwards to: the libcurl transport, built as a library of
// its own (libcorvix_support_http_curl.so, beside libcorvix_support_http.so)
// and loaded with the first client a process makes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "corvix/support/export.h"
#include "corvix/support/http_client.h"

namespace corvix::support {

// One client's connections and requests; the contract of each call is that
// of the HttpClient member of the same name.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResponse get(const std::string& url) = 0;
  virtual HttpResponse download(const std::string& url, const std::filesystem::path& target,
                                std::uint64_t max_bytes) = 0;
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The transport library's one exported entry; the caller owns the result.
// Throws HttpError.
extern "C" CORVIX_EXPORT HttpTransport* corvix_make_http_transport(
    const HttpClientOptions& options);

}  // namespace corvix::support
