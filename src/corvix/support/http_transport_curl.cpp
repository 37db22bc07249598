// The libcurl side of HttpClient (http_transport.h).
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include "corvix/support/http_transport.h"

namespace corvix::support {
namespace {

namespace fs = std::filesystem;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpError("libcurl could not be initialised");
  });
}

class Slist {
 public:
  Slist() = default;
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  ~Slist() { curl_slist_free_all(list_); }
  void append(const std::string& entry) {
    curl_slist* next = curl_slist_append(list_, entry.c_str());
    if (!next) throw std::bad_alloc();
    list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

std::string strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Writes all of `data`, retrying short writes.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t k = ::write(fd, data, size);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += k;
    size -= static_cast<std::size_t>(k);
  }
  return true;
}

// The state of one request, shared with the libcurl callbacks.
struct Transfer {
  // Download mode: the body goes to `target`, only for a 2xx reply.
  const fs::path* target = nullptr;
  std::uint64_t max_bytes = 0;
  int fd = -1;
  std::uint64_t count = 0;
  bool limit_hit = false;
  bool body_skipped = false;
  std::exception_ptr error;

  HttpResponse response;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  void open_target() {
    fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw fs::filesystem_error("cannot open the download target", *target,
                                           std::error_code(errno, std::generic_category()));
  }

  void close_target() {
    if (fd < 0) return;
    const int result = ::close(fd);
    fd = -1;
    if (result != 0 && errno != EINTR)
      throw fs::filesystem_error("cannot write the download target", *target,
                                 std::error_code(errno, std::generic_category()));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t n = size * count;
    const std::string line = strip_line_end(std::string_view(data, n));
    HttpResponse& r = self->response;
    if (line.rfind("HTTP/", 0) == 0) {
      // A new reply (after an interim 1xx one): start afresh.
      r = HttpResponse{};
      const auto sp = line.find(' ');
      if (sp != std::string::npos) {
        const auto sp2 = line.find(' ', sp + 1);
        r.status = std::atoi(line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1).c_str());
        if (sp2 != std::string::npos) r.reason = trim_blanks(line.substr(sp2 + 1));
      }
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!r.headers.empty()) r.headers.back().value += " " + trim_blanks(line);
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      r.headers.push_back({line.substr(0, colon), trim_blanks(std::string_view(line).substr(colon + 1))});
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t n = size * count;
    if (!self->target) {
      self->response.body.append(data, n);
      return n;
    }
    if (!self->response.is_success()) {
      self->body_skipped = true;
      return 0;  // stops the transfer: this body is not wanted
    }
    try {
      if (self->fd < 0) self->open_target();
      self->count += n;
      if (self->count > self->max_bytes) {
        self->limit_hit = true;
        return 0;
      }
      if (!write_all(self->fd, data, n))
        throw fs::filesystem_error("cannot write the download target", *self->target,
                                   std::error_code(errno, std::generic_category()));
    } catch (...) {
      self->error = std::current_exception();
      return 0;
    }
    return n;
  }
};

class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(const HttpClientOptions& options) : options_(options) {
    global_init();
    curl_ = curl_easy_init();
    if (!curl_) throw HttpError("libcurl could not create a handle");
  }
  ~CurlTransport() override { curl_easy_cleanup(curl_); }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  HttpResponse get(const std::string& url) override {
    Transfer transfer;
    return perform(url, transfer);
  }

  HttpResponse download(const std::string& url, const fs::path& target, std::uint64_t max_bytes) override {
    Transfer transfer;
    transfer.target = &target;
    transfer.max_bytes = max_bytes;
    return perform(url, transfer);
  }

 private:
  HttpResponse perform(const std::string& url, Transfer& transfer);

  HttpClientOptions options_;
  CURL* curl_;
};

HttpResponse CurlTransport::perform(const std::string& url, Transfer& transfer) {
  CURL* curl = curl_;
  // The handle keeps its connection cache across a reset.
  curl_easy_reset(curl);
  char error_text[CURL_ERROR_SIZE] = {0};
  Slist connect_to;
  for (const auto& entry : options_.test_hooks.connect_to) connect_to.append(entry);

  const auto stall_seconds = std::max<long>(
      1, static_cast<long>((options_.stall_timeout.count() + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "corvix");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (options_.test_hooks.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.test_hooks.ca_file->c_str());
  if (connect_to.get()) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);

  if (transfer.limit_hit) {
    transfer.close_target();
    throw HttpBodyLimitExceeded(transfer.max_bytes);
  }
  if (transfer.error) std::rethrow_exception(transfer.error);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.body_skipped)) {
    std::string message = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    throw HttpError(message);
  }
  if (transfer.target && transfer.response.is_success()) {
    if (transfer.fd < 0) transfer.open_target();  // an empty body still makes the file
    transfer.close_target();
  }
  return std::move(transfer.response);
}

}  // namespace

extern "C" HttpTransport* corvix_make_http_transport(const HttpClientOptions& options) {
  return new CurlTransport(options);
}

}  // namespace corvix::support
