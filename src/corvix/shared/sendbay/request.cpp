// One multipart POST per attempt, and the retries around it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "corvix/shared/sendbay/internal.h"
#include "corvix/support/json_text.h"

namespace corvix::shared::sendbay {
namespace {

namespace fs = std::filesystem;

// The file of one attempt, open for reading; closed when the attempt ends.
class AttemptFile {
 public:
  AttemptFile(const fs::path& path, bool follow_final_link) {
    // Non-blocking, so a FIFO named as the file cannot hang the open; a link
    // is followed unless the caller says that none belongs there.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_final_link ? 0 : O_NOFOLLOW));
    if (fd_ < 0) throw fs::filesystem_error("cannot open the file to upload", path, last_error());
    if (::fstat(fd_, &opened_) != 0) fail(path, last_error());
    if (S_ISDIR(opened_.st_mode)) fail(path, std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(opened_.st_mode)) fail(path, std::make_error_code(std::errc::invalid_argument));
  }
  ~AttemptFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  AttemptFile(const AttemptFile&) = delete;
  AttemptFile& operator=(const AttemptFile&) = delete;
  int fd() const { return fd_; }

  // Whether the file's size or modification time moved since it was opened:
  // what went out is then no copy of any state the file ever had. A file
  // that can no longer be examined counts as changed.
  bool changed() const {
    struct stat now {};
    if (::fstat(fd_, &now) != 0) return true;
    return now.st_size != opened_.st_size || now.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec;
  }

 private:
  static std::error_code last_error() { return {errno, std::generic_category()}; }
  [[noreturn]] void fail(const fs::path& path, std::error_code ec) {
    ::close(fd_);
    fd_ = -1;
    throw fs::filesystem_error("cannot upload this file", path, ec);
  }

  int fd_ = -1;
  struct stat opened_ {};
};

FileUploadError changed_during_upload(const fs::path& path) {
  return FileUploadError("上传文件在上传过程中被修改：" + path.string());
}

bool is_retryable(int status) {
  return std::find(RETRYABLE_HTTP_STATUS_CODES.begin(), RETRYABLE_HTTP_STATUS_CODES.end(), status) !=
         RETRYABLE_HTTP_STATUS_CODES.end();
}

std::vector<support::HttpHeader> as_list(const HeaderMap& map) {
  std::vector<support::HttpHeader> list;
  list.reserve(map.size());
  for (const auto& [name, value] : map) list.push_back({name, value});
  return list;
}

}  // namespace

support::HttpResponse FileUploadClient::post_once(const fs::path& file_path, const std::string& endpoint,
                                                  const auth::RequestAuth& auth, const Fields& fields) const {
  support::HttpRequest request{.url = endpoint,
                               .headers = as_list(auth.headers),
                               .cookies = as_list(auth.cookies),
                               .max_reply_bytes = MAX_REPLY_BYTES};
  request.parts.push_back({.name = "folder", .text = fields.folder});
  request.parts.push_back({.name = "public", .text = fields.public_flag});
  request.parts.push_back({.name = "purpose", .text = fields.purpose});
  if (fields.metadata && fields.metadata->is_object() && !fields.metadata->empty())
    request.parts.push_back({.name = "metadata", .text = support::dump_compact(*fields.metadata)});
  const AttemptFile file(file_path, fields.follow_final_link);
  request.parts.push_back({.name = file_field_,
                           .file_fd = file.fd(),
                           .filename = fields.upload_filename,
                           .content_type = fields.mime_type});
  // No connection outlives the attempt.
  support::HttpClient client(http_);
  support::HttpResponse response;
  try {
    response = client.send(request);
  } catch (const std::system_error&) {
    // A file that shrank under the transfer fails its read.
    if (file.changed()) std::throw_with_nested(changed_during_upload(file_path));
    throw;
  }
  // One that grew, or was rewritten in place, went out as a mixture.
  if (file.changed()) throw changed_during_upload(file_path);
  return response;
}

support::HttpResponse FileUploadClient::post_with_retry(const fs::path& file_path, const auth::RequestAuth& auth,
                                                        const Fields& fields) const {
  const std::string endpoint = resolve_endpoint(endpoint_);
  const int max_attempts = upload_attempt_count();
  for (int attempt = 1;; ++attempt) {
    try {
      support::HttpResponse response = post_once(file_path, endpoint, auth, fields);
      if (!is_retryable(response.status) || attempt >= max_attempts) return response;
    } catch (const support::HttpError& failure) {
      // Time-outs (HttpTimeoutError) and every other transport failure.
      if (attempt >= max_attempts)
        std::throw_with_nested(FileUploadError(upload_context_message(
            file_path, {.endpoint = endpoint,
                        .purpose = fields.purpose,
                        .folder = fields.folder,
                        .attempt = attempt,
                        .max_attempts = max_attempts,
                        .message = failure.what()})));
    }
    sleeper_->sleep(std::chrono::duration<double>(std::min(0.2 * attempt, 1.0)));
  }
}

}  // namespace corvix::shared::sendbay
