// Installer download from trusted hosts only, redirects followed by hand.
#include <algorithm>

#include "corvix/app/services/tolvane.h"
#include "corvix/support/text.h"
#include "corvix/support/url.h"

namespace corvix::app::services::tolvane {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) { throw domain::AppGitError("GIT-DOWNLOAD-FAILED", message); }

// Removes the file a failed download created, so no partial or refused
// installer is left where a later step could pick it up.
class PartialFileGuard {
 public:
  // Records whether anything, a dangling link included, already sat at the target; a path whose
  // status cannot be read counts as absent.
  explicit PartialFileGuard(const fs::path& target) : target_(target) {
    std::error_code ec;
    existed_ = fs::exists(fs::symlink_status(target, ec));
  }
  PartialFileGuard(const PartialFileGuard&) = delete;
  PartialFileGuard& operator=(const PartialFileGuard&) = delete;
  ~PartialFileGuard() {
    // Only a file this download may have created is removed: a target that existed before, or one
    // kept after success, stays.
    if (done_ || existed_) return;
    std::error_code ec;
    fs::remove(target_, ec);
  }
  void keep() { done_ = true; }

 private:
  const fs::path& target_;
  bool existed_ = false;
  bool done_ = false;
};

}  // namespace

// Only https URLs whose host is one of TRUSTED_DOWNLOAD_HOSTS pass; the scheme is compared
// lower-cased, the host exactly as split out, and a URL without an authority has no host and
// fails.
void TolvaneService::_assert_trusted_url(const std::string& url) {
  const support::UrlParts parts = support::url_split(url);
  const std::string scheme = support::ascii_lower(parts.scheme.value_or(""));
  const std::string host = parts.authority ? support::split_authority(*parts.authority).host() : std::string();
  const bool trusted_host = !host.empty() && std::find(TRUSTED_DOWNLOAD_HOSTS.begin(), TRUSTED_DOWNLOAD_HOSTS.end(),
                                                       host) != TRUSTED_DOWNLOAD_HOSTS.end();
  if (scheme == "https" && trusted_host) return;
  // The error names the host, or the whole URL when it has no host.
  throw domain::AppGitError("GIT-SOURCE-UNTRUSTED",
                            "Git 安装包下载地址不在官方可信范围：" + (host.empty() ? url : host));
}

void TolvaneService::_download(const std::string& url, const fs::path& target) {
  PartialFileGuard guard(target);
  support::HttpClient client(
      {.connect_timeout = timeouts.download, .stall_timeout = timeouts.download, .test_hooks = http_test_hooks});
  std::string current = url;
  // Pass 0 requests the original URL, so up to MAX_REDIRECTS redirects are followed; a reply that
  // still redirects after that ends in the too-many error.
  for (int pass = 0; pass <= MAX_REDIRECTS; ++pass) {
    // Every hop is checked before it is requested, so a redirect to an untrusted host fails
    // without contacting it.
    _assert_trusted_url(current);
    support::HttpResponse reply;
    try {
      reply = client.download(current, target, MAX_INSTALLER_BYTES);
      // A redirect is not held to a success status; its Location is handled below.
      if (!reply.is_redirect()) support::require_success(reply, current);
    } catch (const support::HttpBodyLimitExceeded&) {
      fail("Git 安装包超过允许的大小。");
    } catch (const support::HttpError& e) {
      std::throw_with_nested(domain::AppGitError("GIT-DOWNLOAD-FAILED", std::string("下载 Git 安装包失败：") + e.what()));
    } catch (const fs::filesystem_error& e) {
      std::throw_with_nested(domain::AppGitError("GIT-DOWNLOAD-FAILED", std::string("下载 Git 安装包失败：") + e.what()));
    }
    if (reply.is_redirect()) {
      const auto location = reply.header("Location");
      if (!location || location->empty()) fail("Git 安装包重定向缺少目标地址。");
      current = support::url_resolve(current, *location);
      continue;
    }
    std::error_code ec;
    // Reaching here means a non-redirect success; a zero-byte or unreadable file is still refused,
    // and the guard then removes it.
    const auto size = fs::file_size(target, ec);
    if (ec) fail("下载 Git 安装包失败：" + ec.message());
    if (size == 0) fail("Git 安装包下载结果为空。");
    // Only now is the file kept; any throw above leaves the guard to delete it.
    guard.keep();
    return;
  }
  fail("Git 安装包重定向次数过多。");
}

}  // namespace corvix::app::services::tolvane
