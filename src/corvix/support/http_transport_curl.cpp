// The libcurl side of HttpClient (http_transport.h).
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>

#include "corvix/support/http_header_lines.h"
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

// RFC 9110 token: what a header or cookie name may be made of.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool has_any(std::string_view text, std::string_view forbidden) {
  return text.find_first_of(forbidden) != std::string_view::npos;
}

// CR and LF would end the header line and start one the caller never wrote;
// NUL would cut the text short.
const std::string_view kLineBreaksAndNul("\r\n\0", 3);

void check_header(const HttpHeader& header, const char* what) {
  if (!is_token(header.name)) throw std::invalid_argument(std::string("an HTTP ") + what + " name is not a token");
  if (has_any(header.value, kLineBreaksAndNul))
    throw std::invalid_argument(std::string("the HTTP ") + what + " \"" + header.name +
                                "\" has a line break or NUL character in its value");
}

void check_part(const MultipartPart& part) {
  const std::string_view nul("\0", 1);
  if (has_any(part.name, nul) || (part.filename && has_any(*part.filename, nul)))
    throw std::invalid_argument("a multipart part name or file name holds a NUL character");
  if (part.content_type && has_any(*part.content_type, kLineBreaksAndNul))
    throw std::invalid_argument("the media type of multipart part \"" + part.name +
                                "\" has a line break or NUL character");
}

// A file part's content, read with pread so that libcurl may rewind it.
struct FileSource {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::exception_ptr* error = nullptr;

  static size_t read(char* buffer, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<FileSource*>(self_ptr);
    const std::uint64_t left = self->size - self->offset;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    if (want == 0) return 0;
    ssize_t k;
    do {
      k = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    } while (k < 0 && errno == EINTR);
    if (k <= 0) {
      // A file that shrinks while it is sent would leave the declared
      // Content-Length unmet; stop rather than send a short body.
      const int err = k < 0 ? errno : EIO;
      *self->error = std::make_exception_ptr(std::system_error(
          err, std::generic_category(), k < 0 ? "cannot read the file being sent" : "the file being sent shrank"));
      return CURL_READFUNC_ABORT;
    }
    self->offset += static_cast<std::uint64_t>(k);
    return static_cast<size_t>(k);
  }

  static int seek(void* self_ptr, curl_off_t offset, int origin) {
    auto* self = static_cast<FileSource*>(self_ptr);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > self->size)
      return CURL_SEEKFUNC_CANTSEEK;
    self->offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

std::uint64_t regular_file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read the file to send");
  if (!S_ISREG(st.st_mode))
    throw std::system_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category(),
                            "the file to send is not a regular file");
  return static_cast<std::uint64_t>(st.st_size);
}

struct MimeFree {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};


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
  // Memory mode: a body longer than this stops the transfer (0: no limit).
  std::uint64_t max_memory_body = 0;
  bool memory_limit_hit = false;
  // What a request of send() sets on the handle besides the common options.
  std::function<void(CURL*)> configure;
  // send() ends a transfer once no byte has moved either way for this long.
  // libcurl's own low-speed check averages over a window of seconds, so a
  // wait that follows a burst (the reply to an upload) would run seconds over.
  std::chrono::milliseconds idle_limit{0};
  std::chrono::steady_clock::time_point last_moved;
  curl_off_t moved = -1;
  bool idle_hit = false;
  CURL* handle = nullptr;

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
    // A status line (a new reply, after an interim 1xx one) starts afresh.
    detail::read_header_line(self->response, std::string_view(data, n));
    return n;
  }

  static int on_progress(void* self_ptr, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal;
    (void)ultotal;
    auto* self = static_cast<Transfer*>(self_ptr);
    const auto now = std::chrono::steady_clock::now();
    // Setting up the connection is the connect time-out's business.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(self->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0 || dlnow + ulnow != self->moved) {
      self->moved = dlnow + ulnow;
      self->last_moved = now;
    } else if (now - self->last_moved >= self->idle_limit) {
      self->idle_hit = true;
      return 1;  // aborts the transfer
    }
    return 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t n = size * count;
    if (!self->target) {
      if (self->max_memory_body > 0 && self->response.body.size() + n > self->max_memory_body) {
        self->memory_limit_hit = true;
        return 0;
      }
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

  HttpResponse send(const HttpRequest& request) override;

 private:
  HttpResponse perform(const std::string& url, Transfer& transfer);

  HttpClientOptions options_;
  CURL* curl_;
};

HttpResponse CurlTransport::send(const HttpRequest& request) {
  for (const auto& header : request.headers) check_header(header, "header");
  std::string cookie;
  for (const auto& c : request.cookies) {
    check_header(c, "cookie");
    // A ";" would end the value and start a cookie the caller never set.
    if (c.value.find(';') != std::string::npos)
      throw std::invalid_argument("the HTTP cookie \"" + c.name + "\" has a \";\" in its value");
    cookie += (cookie.empty() ? "" : "; ") + c.name + "=" + c.value;
  }
  for (const auto& part : request.parts) check_part(part);

  Transfer transfer;
  transfer.max_memory_body = std::max<std::uint64_t>(request.max_reply_bytes, 1);

  CURL* curl = static_cast<CURL*>(curl_);
  Slist headers;
  for (const auto& h : request.headers)
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
    headers.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  const bool post = request.body.has_value() || !request.parts.empty();
  // Waiting for "100 Continue" costs a second with servers that never send it.
  if (post) headers.append("Expect:");

  std::unique_ptr<curl_mime, MimeFree> mime;
  std::vector<FileSource> sources(request.parts.size());
  if (!request.parts.empty()) {
    mime.reset(curl_mime_init(curl));
    if (!mime) throw std::bad_alloc();
    for (std::size_t i = 0; i < request.parts.size(); ++i) {
      const MultipartPart& part = request.parts[i];
      curl_mimepart* p = curl_mime_addpart(mime.get());
      if (!p) throw std::bad_alloc();
      curl_mime_name(p, part.name.c_str());
      if (part.file_fd >= 0) {
        sources[i] = {.fd = part.file_fd, .size = regular_file_size(part.file_fd), .error = &transfer.error};
        curl_mime_data_cb(p, static_cast<curl_off_t>(sources[i].size), &FileSource::read, &FileSource::seek, nullptr,
                          &sources[i]);
      } else {
        curl_mime_data(p, part.text.data(), part.text.size());
      }
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
  }

  transfer.idle_limit = options_.stall_timeout;
  transfer.configure = [&](CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    transfer.handle = handle;
    if (headers.get()) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    if (!cookie.empty()) curl_easy_setopt(handle, CURLOPT_COOKIE, cookie.c_str());
    if (mime) {
      curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
      // Larger reads from the file mean fewer system calls per gigabyte.
      curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    } else if (request.body) {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    }
  };
  return perform(request.url, transfer);
}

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
  // A request with an idle limit is ended only by a wait that long: a reply
  // that keeps trickling in, however slowly, is never cut.
  if (transfer.idle_limit.count() == 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (options_.test_hooks.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.test_hooks.ca_file->c_str());
  if (connect_to.get()) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
  if (transfer.configure) transfer.configure(curl);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
  if (transfer.configure) {
    // The request's lists and body are freed by the caller once this returns.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  }

  if (transfer.idle_hit)
    throw HttpTimeoutError("no data moved for " + std::to_string(transfer.idle_limit.count()) + " ms");
  if (transfer.memory_limit_hit)
    throw HttpError("the reply body exceeds " + std::to_string(transfer.max_memory_body) + " bytes");
  if (transfer.limit_hit) {
    transfer.close_target();
    throw HttpBodyLimitExceeded(transfer.max_bytes);
  }
  if (transfer.error) std::rethrow_exception(transfer.error);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.body_skipped)) {
    std::string message = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) throw HttpTimeoutError(message);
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
