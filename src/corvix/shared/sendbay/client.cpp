// The upload client: settings, the choice of credentials, and upload.
#include <cstdlib>

#include "corvix/shared/sendbay/internal.h"
#include "corvix/support/media_type.h"

namespace corvix::shared::sendbay {
namespace {

// The alias under which the auth client trades a session for a token or builds request
// credentials.
constexpr std::string_view kAuthAlias = "marlo";
constexpr std::string_view kSessionCookie = auth::SESSION_COOKIE;

// An empty string counts as unset, so an option of "" falls through to the environment and then
// the default, and an empty JWT or session id is treated as absent.
bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// The keyword when non-empty, else the environment variable when non-empty,
// else the default; nothing is trimmed.
std::string setting(const std::optional<std::string>& keyword, std::string_view variable, std::string_view fallback) {
  if (is_set(keyword)) return *keyword;
  // For example, endpoint "" with CORVIX_FILE_UPLOAD_ENDPOINT set to "" gives DEFAULT_ENDPOINT;
  // with it set to "/x" it gives "/x".
  const char* value = std::getenv(std::string(variable).c_str());
  if (value && *value) return value;
  return std::string(fallback);
}

// Lays the MCP request's headers over `headers`; an entry of the same name
// is replaced.
void overlay(HeaderMap& headers, const HeaderMap& mcp_headers) {
  // Names are matched exactly. forwarded_mcp_request_headers gives canonical names, so an MCP
  // "authorization" header replaces the "Authorization" bearer built in get_auth.
  for (const auto& [name, value] : mcp_headers) headers[name] = value;
}

support::HttpClientOptions default_http_options() {
  // Only the two phase time-outs are set; every other HTTP option keeps its default.
  return {.connect_timeout = std::chrono::seconds(DEFAULT_TIMEOUT), .stall_timeout = std::chrono::seconds(DEFAULT_TIMEOUT)};
}

}  // namespace

support::SecretMask credential_mask(const auth::RequestAuth& auth, const std::optional<std::string>& jwt,
                                    const std::optional<std::string>& session_id) {
  // Covers the JWT and session id even when they were not what was sent. Header values go through
  // add_authorization, and cookie values are added whole.
  support::SecretMask mask;
  if (jwt) mask.add(*jwt);
  if (session_id) mask.add(*session_id);
  for (const auto& [name, value] : auth.headers) mask.add_authorization(value);
  for (const auto& [name, value] : auth.cookies) mask.add(value);
  return mask;
}

// All settings are fixed here, so later changes to the environment do not affect an existing
// client.
FileUploadClient::FileUploadClient(FileUploadClientOptions options)
    : endpoint_(setting(options.endpoint, ENV_FILE_UPLOAD_ENDPOINT, DEFAULT_ENDPOINT)),
      file_field_(setting(options.file_field, ENV_FILE_UPLOAD_FIELD, DEFAULT_FILE_FIELD)),
      folder_(setting(options.folder, ENV_FILE_UPLOAD_FOLDER, DEFAULT_FOLDER)),
      public_flag_(setting(options.public_flag, ENV_FILE_UPLOAD_PUBLIC, DEFAULT_PUBLIC)),
      auth_client_(options.auth_client ? std::move(options.auth_client) : std::make_shared<auth::AuthClient>()),
      jwt_(std::move(options.jwt)),
      session_id_(std::move(options.session_id)),
      sleeper_(options.sleeper ? std::move(options.sleeper) : thread_sleeper()),
      http_(options.http.value_or(default_http_options())) {}

auth::RequestAuth FileUploadClient::get_auth(const std::string& alias) const {
  const HeaderMap mcp_headers = forwarded_mcp_request_headers();
  auth::RequestAuth auth;
  // Cases in order: session id, then JWT, then MCP API key, then the auth client. For example,
  // session "s" with JWT "j" gives "Authorization: Bearer j" and cookie brisaneUserToken=s, unless
  // the MCP request's Authorization overlays it.
  if (is_set(session_id_)) {
    // A JWT makes trading the session unnecessary, so the auth client is then not called.
    const std::string token = is_set(jwt_) ? *jwt_ : auth_client_->get_token_by_session(*session_id_, alias);
    auth.headers["Authorization"] = "Bearer " + token;
    overlay(auth.headers, mcp_headers);
    // The cookie is set after the overlay; the forwarded MCP headers carry no cookies.
    auth.cookies[std::string(kSessionCookie)] = *session_id_;
  } else if (is_set(jwt_)) {
    auth.headers["Authorization"] = "Bearer " + *jwt_;
    overlay(auth.headers, mcp_headers);
  } else if (has_mcp_api_key(mcp_headers)) {
    auth.headers = mcp_headers;
  } else {
    auth = auth_client_->build_request_auth(alias);
    overlay(auth.headers, mcp_headers);
  }
  return auth;
}

FileUploadResult FileUploadClient::upload(const std::filesystem::path& path, const UploadOptions& options) const {
  // Checked before the endpoint, so bad metadata throws std::invalid_argument even when uploads
  // are off. Null metadata is accepted.
  if (options.metadata && !options.metadata->is_object() && !options.metadata->is_null())
    throw std::invalid_argument("metadata must be a JSON object");
  if (endpoint_.empty()) throw FileUploadError("缺少 " + std::string(ENV_FILE_UPLOAD_ENDPOINT));
  std::error_code ec;
  // Errors from symlink_status and exists go into `ec` and read as false. The link check comes
  // first, so a dangling link is refused as a link rather than reported missing.
  if (!options.follow_final_link && std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)))
    throw FileUploadError("上传文件是符号链接，已拒绝：" + path.string());
  if (!std::filesystem::exists(path, ec)) throw FileUploadError("上传文件不存在：" + path.string());

  // Fetched once, before any attempt, so every retry reuses the same credentials.
  const auth::RequestAuth credentials = get_auth(std::string(kAuthAlias));
  const std::string local_name = last_path_component(path);
  Fields fields{
      .purpose = options.purpose,
      .folder = is_set(options.folder) ? *options.folder : folder_,
      .public_flag = is_set(options.public_flag) ? *options.public_flag : public_flag_,
      .metadata = options.metadata,
      .upload_filename = is_set(options.filename) ? *options.filename : local_name,
      .mime_type = support::guess_media_type(local_name).value_or("application/octet-stream"),
      .follow_final_link = options.follow_final_link,
  };
  const support::HttpResponse response = post_with_retry(path, credentials, fields);
  Json payload = parse_upload_response(response, credential_mask(credentials, jwt_, session_id_));
  auto url = extract_upload_url(payload);
  if (!url) throw FileUploadBadJsonError("文件上传响应缺少下载链接", response.status);
  return {.url = std::move(*url), .raw = std::move(payload)};
}

}  // namespace corvix::shared::sendbay
