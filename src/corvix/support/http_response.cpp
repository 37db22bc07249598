// Replies of the HTTP client: header lookup, charset decoding, errors.
#include <memory>

#include "corvix/support/http_client.h"
#include "corvix/support/text.h"
#include "corvix/support/unicode_engine.h"

namespace corvix::support {
namespace {

// Only these two spellings, in any letter case, take the direct UTF-8 path in decode_charset.
// Other names are passed to the engine.
bool is_utf8_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "utf-8" || lower == "utf8";
}

}  // namespace

// Names compare without regard to letter case, and the first match wins, so a repeated header
// yields its first value.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& h : headers)
    if (ascii_lower(h.name) == wanted) return h.value;
  return std::nullopt;
}

std::optional<std::string> HttpResponse::charset() const {
  const auto content_type = header("Content-Type");
  if (!content_type) return std::nullopt;
  std::string_view rest = *content_type;
  // Parameters follow the media type, separated by ";".
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    // Each pass drops everything up to and including the next ";", so the parameter starts `rest`.
    // For "text/html; charset=\"ISO-8859-1\"" the name trims to "charset", the quotes are stripped
    // and "iso-8859-1" is returned.
    rest.remove_prefix(semi + 1);
    std::string_view param = rest.substr(0, rest.find(';'));
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lower(trim_blanks(param.substr(0, eq))) != "charset") continue;
    std::string value(trim_blanks(param.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // An empty value ("charset=" or "charset=\"\"") counts as none, so text() falls back to UTF-8.
    if (value.empty()) return std::nullopt;
    return ascii_lower(value);
  }
  return std::nullopt;
}

std::string HttpResponse::text() const { return decode_charset(body, charset().value_or("utf-8")); }

std::string decode_charset(std::string_view bytes, std::string_view charset) {
  // Empty input skips the engine whatever the charset. When the engine cannot decode a charset,
  // the bytes also end up decoded as lossy UTF-8 rather than raising an error.
  if (is_utf8_name(charset) || bytes.empty()) return decode_utf8_lossy(bytes);
  std::optional<std::string> decoded = unicode_engine().decode(bytes, std::string(charset));
  return decoded ? std::move(*decoded) : decode_utf8_lossy(bytes);
}

// Gives "HTTP 404 Not Found for " plus the url, or "HTTP 404 for " plus the url when the reason is
// empty.
HttpStatusError::HttpStatusError(const HttpResponse& response, const std::string& url)
    : HttpError("HTTP " + std::to_string(response.status) + (response.reason.empty() ? "" : " " + response.reason) +
                " for " + url),
      status_(response.status) {}

HttpBodyLimitExceeded::HttpBodyLimitExceeded(std::uint64_t limit)
    : std::runtime_error("the response body exceeds " + std::to_string(limit) + " bytes") {}

HttpReplyTooLarge::HttpReplyTooLarge(std::uint64_t limit)
    : HttpError("the reply body exceeds " + std::to_string(limit) + " bytes"), limit_(limit) {}

void require_success(const HttpResponse& response, const std::string& url) {
  if (!response.is_success()) throw HttpStatusError(response, url);
}

}  // namespace corvix::support
