// sendbay: uploads one local file to the Marlo platform's file service with
// the caller's platform credentials, and returns its download URL.
//
// An upload is one multipart/form-data POST whose file part is streamed from
// disk (memory stays constant whatever the file's size). Time-outs, transport
// failures and the statuses 429, 500, 502, 503 and 504 are retried with a
// short growing pause; redirects are never followed. Every failure the client
// detects is a FileUploadError kind whose message has passed a redaction
// step: a text that may carry a credential, a token, a web address or a dump
// of a reply is replaced whole by REDACTED_UPLOAD_MESSAGE.
//
// A FileUploadClient holds its settings only and keeps nothing between
// uploads; `upload` blocks the calling thread for the whole transfer, pauses
// included. One client may serve uploads from several threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvix/auth.h"
#include "corvix/shared/exceptions.h"
#include "corvix/support/http_client.h"
#include "corvix/support/json.h"

namespace corvix::shared::sendbay {

using ::corvix::support::Json;
using HeaderMap = ::corvix::auth::HeaderMap;

inline constexpr std::string_view ENV_FILE_UPLOAD_ENDPOINT = "CORVIX_FILE_UPLOAD_ENDPOINT";
inline constexpr std::string_view ENV_FILE_UPLOAD_FIELD = "CORVIX_FILE_UPLOAD_FIELD";
inline constexpr std::string_view ENV_FILE_UPLOAD_FOLDER = "CORVIX_FILE_UPLOAD_FOLDER";
inline constexpr std::string_view ENV_FILE_UPLOAD_PUBLIC = "CORVIX_FILE_UPLOAD_PUBLIC";
inline constexpr std::string_view ENV_FILE_UPLOAD_RETRIES = "CORVIX_FILE_UPLOAD_RETRIES";

inline constexpr std::string_view DEFAULT_ENDPOINT = "/v1/file/upload";
inline constexpr std::string_view DEFAULT_FILE_FIELD = "file";
inline constexpr std::string_view DEFAULT_FOLDER = "uploads";
inline constexpr std::string_view DEFAULT_PUBLIC = "0";
// Seconds each phase of a POST may take: connecting, sending, each wait for
// reply data. The exchange as a whole has no limit.
inline constexpr int DEFAULT_TIMEOUT = 60;
// Extra attempts after the first.
inline constexpr int DEFAULT_RETRIES = 2;
// A larger CORVIX_FILE_UPLOAD_RETRIES counts as this many.
inline constexpr int MAX_RETRIES = 100;
inline constexpr std::array<int, 5> RETRYABLE_HTTP_STATUS_CODES{429, 500, 502, 503, 504};
// A longer reply body ends the attempt as a transport failure.
inline constexpr std::uint64_t MAX_REPLY_BYTES = 16u * 1024 * 1024;

inline constexpr std::string_view REDACTED_UPLOAD_MESSAGE = "远端错误消息可能包含敏感信息，已隐藏";
inline constexpr std::string_view EMPTY_UPLOAD_MESSAGE = "文件上传失败";
// Where messages are cut, in code points.
inline constexpr std::size_t MAX_UPLOAD_MESSAGE_LENGTH = 500;

// The error of the upload client; catching it catches every kind below. Its
// message is redacted when it is built (see the top of this file); a cause is
// attached with std::throw_with_nested and never rendered. to_dict() is
// {"code", "message", "status_code"}, the two kinds with a business code add
// "business_code".
class FileUploadError : public ::corvix::shared::exceptions::RemoteError {
 public:
  static constexpr std::string_view CODE = "FILE_UPLOAD_ERROR";
  explicit FileUploadError(std::string_view message, std::optional<int> status_code = std::nullopt);
  std::string_view code() const noexcept override { return CODE; }
};

// The business code a reply carried, kept only when it is a short
// identifier (see safe_upload_business_code).
class UploadBusinessCode {
 public:
  // An integer, a text, or null.
  const Json& business_code() const noexcept { return business_code_; }

 protected:
  explicit UploadBusinessCode(const Json& business_code);
  void add_business_code(Json& record) const { record["business_code"] = business_code_; }

 private:
  Json business_code_;
};

// An HTTP error status in the upload reply.
class FileUploadHttpError : public FileUploadError, public UploadBusinessCode {
 public:
  static constexpr std::string_view CODE = "FILE_UPLOAD_HTTP_ERROR";
  FileUploadHttpError(int status_code, std::string_view message, const Json& business_code = nullptr);
  std::string_view code() const noexcept override { return CODE; }

 protected:
  void add_fields(Json& record) const override { add_business_code(record); }
};

// A reply whose business code reports a failure.
class FileUploadBusinessError : public FileUploadError, public UploadBusinessCode {
 public:
  static constexpr std::string_view CODE = "FILE_UPLOAD_BUSINESS_ERROR";
  FileUploadBusinessError(const Json& business_code, std::string_view message,
                          std::optional<int> status_code = std::nullopt);
  std::string_view code() const noexcept override { return CODE; }

 protected:
  void add_fields(Json& record) const override { add_business_code(record); }
};

// A reply that is not valid JSON, not a JSON object, or names no download URL.
class FileUploadBadJsonError : public FileUploadError {
 public:
  static constexpr std::string_view CODE = "FILE_UPLOAD_BAD_JSON";
  using FileUploadError::FileUploadError;
  std::string_view code() const noexcept override { return CODE; }
};

// The text that may be shown for `message`: REDACTED_UPLOAD_MESSAGE when it
// holds anything that looks like a credential, a token, a web address, a
// brace or angle bracket, or a "[" at its start or after white space;
// otherwise its white-space runs become single blanks, its ends are trimmed,
// it is cut to MAX_UPLOAD_MESSAGE_LENGTH code points, and an empty result
// becomes EMPTY_UPLOAD_MESSAGE. Bytes that are not UTF-8 count as U+FFFD.
// Runs in time linear in the message's length.
std::string safe_upload_message(std::string_view message);

// `value` itself when it is an integer (not a boolean) or a text whose text
// form is 1 to 64 ASCII letters, digits, "_" or "-" and looks like no
// credential; null otherwise.
Json safe_upload_business_code(const Json& value);

// The pause between attempts; tests replace it so they never sleep.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::duration<double> pause) = 0;
};

// Sleeps on the calling thread.
std::shared_ptr<Sleeper> thread_sleeper();

struct FileUploadResult {
  // The download URL: trimmed, never empty.
  std::string url;
  // The reply's whole JSON object.
  Json raw;
  bool operator==(const FileUploadResult&) const = default;
};

struct FileUploadClientOptions {
  // Each setting: this value when non-empty, else its environment variable
  // (ENV_FILE_UPLOAD_*) when non-empty, else its DEFAULT_*. Taken unchanged.
  std::optional<std::string> endpoint;
  std::optional<std::string> file_field;
  std::optional<std::string> folder;
  std::optional<std::string> public_flag;
  // A new AuthClient when absent.
  std::shared_ptr<::corvix::auth::AuthClient> auth_client;
  // The caller's JWT and back-end session id; empty counts as absent.
  std::optional<std::string> jwt;
  std::optional<std::string> session_id;
  // thread_sleeper() when absent.
  std::shared_ptr<Sleeper> sleeper;
  // Settings of the HTTP client of each attempt; when absent both phase
  // time-outs are DEFAULT_TIMEOUT.
  std::optional<::corvix::support::HttpClientOptions> http;
};

struct UploadOptions {
  std::string purpose;
  // The client's folder and public flag when absent or empty.
  std::optional<std::string> folder;
  std::optional<std::string> public_flag;
  // The file name sent; the local file's own name when absent or empty.
  std::optional<std::string> filename;
  // A JSON object, sent as one-line JSON text when it has members; absent,
  // null and {} send nothing.
  std::optional<Json> metadata;
  // False for a file the caller made itself in a directory of its own: a
  // symbolic link at `path` is then refused, never followed, so a link put
  // in its place cannot have another file sent.
  bool follow_final_link = true;
};

class FileUploadClient {
 public:
  // Reads the environment for the settings the options leave unset; makes
  // no request. Errors of building the AuthClient pass unchanged.
  explicit FileUploadClient(FileUploadClientOptions options = {});

  const std::string& endpoint() const { return endpoint_; }
  const std::string& file_field() const { return file_field_; }
  const std::string& folder() const { return folder_; }
  const std::string& public_flag() const { return public_flag_; }
  const std::shared_ptr<::corvix::auth::AuthClient>& auth_client() const { return auth_client_; }
  const std::optional<std::string>& jwt() const { return jwt_; }
  const std::optional<std::string>& session_id() const { return session_id_; }

  // Clearing the endpoint turns uploads off.
  void set_endpoint(std::string endpoint) { endpoint_ = std::move(endpoint); }
  // True when the endpoint is non-empty.
  bool enabled() const { return !endpoint_.empty(); }

  // Uploads the file at `path` and returns its download URL with the reply.
  //
  // Credentials, first case that applies (the headers of the MCP request
  // being served, if any, are laid over the headers of every case but the
  // third):
  //  1. a session id: "Authorization: Bearer" with the JWT, else with the
  //     token the auth client trades the session for; the session id in the
  //     cookie "brisaneUserToken";
  //  2. a JWT: "Authorization: Bearer" with it;
  //  3. an MCP request with a non-empty "X-MCP-API-Key": its headers alone;
  //  4. what the auth client's build_request_auth gives.
  //
  // Throws FileUploadError without a status when the endpoint is empty,
  // nothing exists at `path`, a link stands there and the options refuse
  // one (a link put there during the upload is the filesystem_error below),
  // or the file changed (its size or modification time) while an attempt
  // sent it, which is never retried; FileUploadError
  // when the last attempt times out or fails in transport;
  // FileUploadHttpError, FileUploadBusinessError or FileUploadBadJsonError
  // for a reply that is an error, not a JSON object, or names no URL. Passes
  // unchanged: errors of the auth client and the MCP context,
  // std::filesystem::filesystem_error when the path cannot be opened as a
  // regular file (a directory, say), std::system_error when it cannot be
  // read while it is sent, std::invalid_argument for metadata that is not an
  // object or a header or cookie value with CR, LF or NUL (a cookie value
  // ";" too), and JSON errors of metadata that has no JSON text.
  FileUploadResult upload(const std::filesystem::path& path, const UploadOptions& options) const;

 private:
  struct Fields;
  ::corvix::auth::RequestAuth get_auth(const std::string& alias) const;
  ::corvix::support::HttpResponse post_with_retry(const std::filesystem::path& file_path,
                                                  const ::corvix::auth::RequestAuth& auth,
                                                  const Fields& fields) const;
  ::corvix::support::HttpResponse post_once(const std::filesystem::path& file_path, const std::string& endpoint,
                                            const ::corvix::auth::RequestAuth& auth, const Fields& fields) const;

  std::string endpoint_;
  std::string file_field_;
  std::string folder_;
  std::string public_flag_;
  std::shared_ptr<::corvix::auth::AuthClient> auth_client_;
  std::optional<std::string> jwt_;
  std::optional<std::string> session_id_;
  std::shared_ptr<Sleeper> sleeper_;
  ::corvix::support::HttpClientOptions http_;
};

}  // namespace corvix::shared::sendbay
