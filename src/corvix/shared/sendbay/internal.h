// The parts of the upload client that its files share, and that its tests
// check one by one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvix/shared/sendbay.h"
#include "corvix/support/http_client.h"
#include "corvix/support/secret_mask.h"

namespace corvix::shared::sendbay {

// What one POST carries besides the file and the credentials.
struct FileUploadClient::Fields {
  std::string purpose;
  std::string folder;
  std::string public_flag;
  std::optional<Json> metadata;
  std::string upload_filename;
  std::string mime_type;
  bool follow_final_link = true;
};

// True when `text` (valid UTF-8) holds anything the redaction hides.
bool has_sensitive_upload_text(std::string_view text);

// The message an error of the reply shows when a credential the upload sent
// survives the redaction (safe_upload_message) of `message`: the redacted
// text with every credential masked, masked before the cut so that no part
// of one is kept. nullopt when none survives: the message is then passed as
// it stands. A masked text passes the redaction of FileUploadError
// unchanged: that judged the message as received, and SECRET_MASK is nothing
// it hides.
std::optional<std::string> masked_upload_message(std::string_view message,
                                                 const ::corvix::support::SecretMask& credentials);

// The text of a business code: a string as it is, an integer in decimal;
// nullopt for anything else (booleans, numbers with a fraction, null,
// arrays, objects).
std::optional<std::string> business_code_text(const Json& code);

// True when `text` holds the start of a JSON web token: "eyJ" (any case)
// inside a run of word characters and hyphens that a "." and at least one
// more of them follow. One pass over the text.
bool has_jwt_start(std::string_view text);

struct UploadContext {
  std::string endpoint;
  std::string purpose;
  std::string folder;
  int attempt = 0;
  int max_attempts = 0;
  std::string message;
};

// "文件上传失败：<message>；endpoint=…，folder=…，purpose=…，file=<local name>，
// size=<bytes>，attempt=<n>/<max>", unredacted. A size that cannot be read
// (no file there, a directory) counts as 0.
std::string upload_context_message(const std::filesystem::path& file_path, const UploadContext& context);

// The last component of a path, a trailing "/" aside ("a/b/" gives "b").
std::string last_path_component(const std::filesystem::path& path);

// The address to post to: an "http://" or "https://" endpoint (after
// trimming) as it is, else MARLO_URL without its trailing "/" followed by the
// endpoint as a path.
std::string resolve_endpoint(std::string_view endpoint);

// Attempts for one upload: CORVIX_FILE_UPLOAD_RETRIES (read now) or
// DEFAULT_RETRIES when unset, empty or unparsable, negative counting as 0
// and clamped at MAX_RETRIES, plus one.
int upload_attempt_count();

// The reply's JSON object, or the FileUploadError kind its status, body and
// business code call for. An error's message and business code are judged
// as received, then `credentials` are masked out of what passes (a business
// code holding one is dropped); the object returned has them masked.
Json parse_upload_response(const ::corvix::support::HttpResponse& response,
                           const ::corvix::support::SecretMask& credentials = {});

// The values of the credentials an upload sends: the client's JWT and
// session id, and those of `auth` (headers and cookies), an exchanged token
// included.
::corvix::support::SecretMask credential_mask(const ::corvix::auth::RequestAuth& auth,
                                              const std::optional<std::string>& jwt,
                                              const std::optional<std::string>& session_id);

// The trimmed download URL from "data", else the top level, under "url",
// "download_url", "downloadUrl", "file_url" or "fileUrl"; nullopt when none.
std::optional<std::string> extract_upload_url(const Json& payload);

// True when `headers` holds a non-empty "X-MCP-API-Key", spelled exactly so.
bool has_mcp_api_key(const HeaderMap& headers);

// The credential headers of the MCP request being served, under their
// canonical names ("Authorization", "X-MCP-API-Key"); empty when no request
// is being served.
HeaderMap forwarded_mcp_request_headers();

}  // namespace corvix::shared::sendbay
