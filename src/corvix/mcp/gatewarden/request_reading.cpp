// Which paths need a key, which key the caller presented, and whether a
// trusted upstream proxy vouched for the caller.
#include <string>

#include "corvix/mcp/gatewarden.h"
#include "corvix/support/text.h"
#include "corvix/support/url.h"

namespace corvix::mcp::gatewarden {

using corvix::support::ascii_lower;
using corvix::support::decode_utf8_lossy;
using corvix::support::trim;

namespace {

constexpr std::string_view QUERY_KEY_NAME = "api_key";
constexpr std::string_view AUTHORIZATION = "authorization";
// Header names are kept lower-case because equals_ascii_lower compares a lower-cased name against
// them.
constexpr std::string_view PROXY_AUTHORIZATION = "x-mcp-proxy-auth";
// The trailing blank is part of the scheme test, so "Bearer" without a following space does not
// match.
constexpr std::string_view BEARER_PREFIX = "bearer ";
constexpr std::string_view IDENTITY_EMAIL = "x-vantry-user-email";
constexpr std::string_view IDENTITY_USER_ID = "x-vantry-user-id";

// Form decoding of one name or value: "+" is a blank, then percent escapes
// become bytes read as UTF-8 with replacement.
std::string form_decode(std::string_view text) {
  // Plus signs become blanks before percent decoding, so an escaped plus stays a plus: "a+b%2Bc"
  // decodes to "a b+c".
  std::string plus_free(text);
  for (char& c : plus_free) {
    if (c == '+') c = ' ';
  }
  return decode_utf8_lossy(corvix::support::percent_decode_bytes(plus_free));
}

std::optional<std::string> key_from_query(const std::string& query) {
  std::size_t start = 0;
  // `<=` also visits the empty piece after a trailing '&', which the empty check then skips.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view piece = std::string_view(query).substr(start, end - start);
    start = end + 1;
    const std::size_t equals = piece.find('=');
    // Pieces without '=' or with an empty value are skipped, so "api_key=&api_key=k2" yields "k2";
    // the first non-empty match wins.
    if (piece.empty() || equals == std::string_view::npos || equals + 1 == piece.size()) continue;
    // The name is decoded too, so an escaped spelling of api_key also matches.
    if (form_decode(piece.substr(0, equals)) == QUERY_KEY_NAME) return form_decode(piece.substr(equals + 1));
  }
  return std::nullopt;
}

// `text` lower-cased (ASCII letters only) equals `lower`.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  // `lower` must already be lower-case; only A–Z in `text` are folded.
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

const Json* header_list(const Json& scope) {
  const auto it = scope.find("headers");
  if (it == scope.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Only a two-element array of strings counts as a header; the pointers refer into `pair` and stay
// valid only while the scope does.
bool header_pair(const Json& pair, const std::string** name, const std::string** value) {
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return false;
  *name = &pair[0].get_ref<const std::string&>();
  *value = &pair[1].get_ref<const std::string&>();
  return true;
}

std::optional<std::string> bearer_from(const Json& scope, std::string_view wanted) {
  const Json* headers = header_list(scope);
  if (!headers) return std::nullopt;
  for (const Json& pair : *headers) {
    const std::string* name = nullptr;
    const std::string* value = nullptr;
    if (!header_pair(pair, &name, &value) || !equals_ascii_lower(*name, wanted)) continue;
    // No character outside ASCII lower-cases to one of "bearer ", so the
    // scheme test can look at bytes; invalid UTF-8 cannot stand in them.
    if (value->size() < BEARER_PREFIX.size() || !equals_ascii_lower(std::string_view(*value).substr(0, BEARER_PREFIX.size()), BEARER_PREFIX)) {
      // A header of the wanted name with another scheme is passed over, and a later header of the
      // same name may still supply the key.
      continue;
    }
    if (corvix::support::is_valid_utf8(*value)) return trim(std::string_view(*value).substr(BEARER_PREFIX.size()));
    // Lossy decoding may lengthen the text, but the first seven bytes were checked to be ASCII, so
    // they stay in place and the prefix cut still lines up.
    return trim(std::string_view(decode_utf8_lossy(*value)).substr(BEARER_PREFIX.size()));
  }
  return std::nullopt;
}

}  // namespace

bool ApiKeyGatewarden::is_protected_path(std::string_view path) const {
  return is_protected_by(protected_path_prefixes_, path);
}

bool is_protected_by(const std::optional<std::vector<std::string>>& prefixes, std::string_view path) {
  // No prefix list protects every path; an empty list protects none. A prefix "/mcp" covers
  // "/mcp/tools".
  if (!prefixes) return true;
  for (const std::string& prefix : *prefixes) {
    if (path.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

std::optional<std::string> ApiKeyGatewarden::extract_token(const Json& scope) const {
  // Static, so the reference below stays valid when the scope has no query_string string; a
  // missing query reads as empty.
  static const std::string no_query;
  const auto query_it = scope.find("query_string");
  const std::string& query =
      query_it != scope.end() && query_it->is_string() ? query_it->get_ref<const std::string&>() : no_query;
  if (!corvix::support::is_valid_utf8(query)) {
    throw QueryDecodeError("the query string of the request is not valid UTF-8");
  }
  // Precedence is the query parameter, then Authorization, then the proxy header.
  if (!query.empty()) {
    if (std::optional<std::string> key = key_from_query(query)) return key;
  }
  if (std::optional<std::string> key = bearer_from(scope, AUTHORIZATION)) return key;
  return bearer_from(scope, PROXY_AUTHORIZATION);
}

std::optional<std::string> ApiKeyGatewarden::header(const Json& scope, std::string_view name) {
  const Json* headers = header_list(scope);
  if (!headers) return std::nullopt;
  for (const Json& pair : *headers) {
    const std::string* header_name = nullptr;
    const std::string* value = nullptr;
    if (!header_pair(pair, &header_name, &value) || !equals_ascii_lower(*header_name, name)) continue;
    // Only the first header of that name is read: if it is blank after trimming, the result is
    // nullopt even if a later duplicate has a value.
    std::string text = trim(decode_utf8_lossy(*value));
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::optional<Json> ApiKeyGatewarden::internal_identity(const Json& scope) const {
  if (!trust_upstream_vantry_identity_) return std::nullopt;
  // Anyone can send these headers; only a peer we trust to have set them
  // itself (the proxy in front of us) may vouch with them.
  if (!trusted_peers_.trusts(scope)) return std::nullopt;
  const std::optional<std::string> email = header(scope, IDENTITY_EMAIL);
  if (!email) return std::nullopt;
  Json identity = Json::object();
  // The email is trimmed and lower-cased so the same user compares equal however the proxy wrote
  // it; a missing user id becomes JSON null.
  identity["email"] = corvix::support::unicode_lower(trim(*email));
  const std::optional<std::string> user_id = header(scope, IDENTITY_USER_ID);
  identity["user_id"] = user_id ? Json(*user_id) : Json(nullptr);
  return identity;
}

}  // namespace corvix::mcp::gatewarden
