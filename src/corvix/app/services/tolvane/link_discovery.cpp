// Which Git for Windows Setup the official download page links to.
#include "corvix/app/services/tolvane.h"
#include "corvix/support/text.h"
#include "corvix/support/url.h"
#include "error_cause.h"
#include "installer_name.h"

namespace corvix::app::services::tolvane {
namespace {

// The code-hosting service's main host; a chosen link must name exactly it.
constexpr std::string_view kReleaseHost = "github.com";
constexpr std::string_view kReleasePath = "/git-for-windows/git/releases/download/";
constexpr std::string_view kNamePrefix = "Git-";

// substr stops at the end of the text, so a text shorter than the prefix never matches.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The resolved link when it names a Setup of the wanted kind.
std::optional<std::string> accepted_link(const std::string& link, std::string_view suffix) {
  // Links are relative to WINDOWS_INSTALL_PAGE, so "/x" or "../x" on the page become absolute
  // before any check.
  const std::string resolved = support::url_resolve(WINDOWS_INSTALL_PAGE, link);
  const support::UrlParts parts = support::url_split(resolved);
  if (support::ascii_lower(parts.scheme.value_or("")) != "https") return std::nullopt;
  // The host must equal kReleaseHost exactly; a subdomain or a look-alike host fails.
  if (!parts.authority || support::split_authority(*parts.authority).host() != kReleaseHost) return std::nullopt;
  // The release path may appear anywhere in the path, not only at its start.
  if (parts.path.find(kReleasePath) == std::string::npos) return std::nullopt;
  const auto name = installer_file_name(resolved);
  // The name tested is the one installer_file_name gives, the same one the download writes to;
  // e.g. Git-2.45.0-64-bit.exe passes with the 64-bit suffix.
  if (!name || !starts_with(*name, kNamePrefix) || !ends_with(*name, suffix)) return std::nullopt;
  return resolved;
}

}  // namespace

void LinkParser::handle_starttag(const std::string& tag, const std::vector<support::HtmlAttribute>& attrs) {
  // Tag names are compared lower-cased, attribute names exactly as given.
  if (support::ascii_lower(tag) != "a") return;
  const std::optional<std::string>* href = nullptr;
  for (const auto& attribute : attrs)
    if (attribute.name == "href") href = &attribute.value;  // the last one wins
  // An href without a value or with an empty one adds nothing; links keep page order.
  if (!href || !*href || (*href)->empty()) return;
  links.push_back(**href);
}

std::string TolvaneService::_windows_installer_url(const std::string& architecture) {
  support::HttpResponse page;
  try {
    // A client of its own: nothing is pooled with the installer download.
    support::HttpClient client(
        {.connect_timeout = timeouts.page, .stall_timeout = timeouts.page, .test_hooks = http_test_hooks});
    page = client.get(std::string(WINDOWS_INSTALL_PAGE));
    support::require_success(page, std::string(WINDOWS_INSTALL_PAGE));
  } catch (const support::HttpError& e) {
    std::throw_with_nested(
        domain::AppGitError("GIT-DOWNLOAD-FAILED", std::string("访问 Git 官网 Windows 安装页失败：") + e.what()));
  }

  LinkParser parser;
  parser.feed(page.text());
  // Every architecture but arm64, x86 and "unknown" included, asks for the 64-bit Setup.
  const std::string_view suffix = architecture == "arm64" ? "-arm64.exe" : "-64-bit.exe";
  // The first acceptable link in page order wins; a page with none ends in
  // GIT-INSTALLER-UNAVAILABLE.
  for (const auto& link : parser.links)
    if (auto url = accepted_link(link, suffix)) return *url;
  throw domain::AppGitError("GIT-INSTALLER-UNAVAILABLE",
                            "Git 官网未提供当前架构的 Git for Windows Setup：" + architecture);
}

}  // namespace corvix::app::services::tolvane
