/*
 * Normalises repository URLs so that different spellings of one repository compare equal, and
 * provides small helpers: a commit-id test, password removal from URL user information, and full
 * ref names. Only http and https URLs are parsed; other forms lose only surrounding space,
 * trailing slashes and one ".git" suffix.
 */
#include <algorithm>

#include "corvix/app/services/repolane.h"
#include "corvix/app/services/repolane/internal.h"
#include "corvix/support/text.h"
#include "corvix/support/url.h"

namespace corvix::app::services::repolane {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string without_git_suffix(std::string text) {
  // Strips one suffix only: "x.git.git" becomes "x.git".
  if (ends_with(text, ".git")) text.resize(text.size() - 4);
  return text;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string _normalize_repo_url(std::string_view url) {
  const std::string value = without_trailing_slashes(support::trim(url));
  if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0) return without_git_suffix(value);

  const support::UrlParts parts = support::url_split(value);
  const support::Authority authority = support::split_authority(parts.authority.value_or(""));
  const std::string host = support::unicode_lower(authority.host());
  const std::optional<int> port = authority.port_number();  // throws for a bad port
  const std::string port_part = port && *port != 0 ? ":" + std::to_string(*port) : "";
  const std::string path = without_trailing_slashes(without_git_suffix(parts.path));
  return support::ascii_lower(parts.scheme.value_or("")) + "://" + host + port_part + path;
}

bool _repo_urls_match(std::string_view left, std::string_view right) {
  const std::string l = _normalize_repo_url(left);
  return l == _normalize_repo_url(right);
}

bool _is_sha(std::string_view value) {
  // Only exactly 40 lower-case hex digits count; an upper-case or 64-digit id is refused.
  return value.size() == 40 &&
         std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace internal {

std::string url_without_password(std::string_view url) {
  support::UrlParts parts = support::url_split(url);
  // URLs that url_split finds without a scheme or an authority come back unchanged.
  if (!parts.scheme || !parts.authority) return std::string(url);
  // The last "@" ends the user information, and the first ":" inside it separates the user from
  // the password.
  const auto at = parts.authority->rfind('@');
  if (at == std::string::npos) return std::string(url);
  const std::string userinfo = parts.authority->substr(0, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string::npos) return std::string(url);
  const std::string user = userinfo.substr(0, colon);
  const std::string host_port = parts.authority->substr(at + 1);
  parts.authority = user.empty() ? host_port : user + "@" + host_port;
  return support::url_unsplit(parts);
}

std::string branch_ref(const std::string& branch) { return "refs/heads/" + branch; }
std::string tracking_ref(const std::string& branch) { return "refs/remotes/origin/" + branch; }

}  // namespace internal
}  // namespace corvix::app::services::repolane
