// Outside values that reach git's argument lists are checked here, before any
// git runs: a value that git would read as an option, a "<transport>::"
// address (which makes git run a remote helper of the caller's choosing) or
// control characters (which would break the configuration keys the URL is
// written into) never get that far.
#include <stdexcept>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane/internal.h"
#include "corvix/support/regex.h"
#include "corvix/support/text.h"

namespace corvix::app::services::repolane::internal {
namespace {

using domain::AppGitError;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

[[noreturn]] void refuse_url(std::string_view url, const std::string& message) {
  Json detail = Json::object();
  detail["repo_url"] = _redact(url_without_password(support::decode_utf8_lossy(url)));
  throw AppGitError("GIT-INVALID-URL", message,
                    {.fix_hint = "请使用 Vantry 提供的应用仓库地址后重新执行。", .detail = std::move(detail)});
}

[[noreturn]] void refuse_branch(std::string_view branch) {
  Json detail = Json::object();
  detail["branch"] = support::decode_utf8_lossy(branch);
  throw AppGitError("GIT-INVALID-BRANCH", "分支名无效，已拒绝执行 Git。",
                    {.fix_hint = "分支名须是合法的 Git 分支名，且不能以 - 开头。", .detail = std::move(detail)});
}

// One "/"-separated component of a ref name, by git's check-ref-format rules.
bool valid_ref_component(std::string_view component) {
  if (component.empty() || component.front() == '.') return false;
  if (component.size() >= 5 && component.substr(component.size() - 5) == ".lock") return false;
  return true;
}

}  // namespace

void validate_repo_url(std::string_view url) {
  if (url.empty()) refuse_url(url, "应用仓库地址为空。");
  if (url.front() == '-') refuse_url(url, "应用仓库地址不能以 - 开头。");
  // Every later check, and the configuration keys the URL goes into, read
  // it as text.
  if (!support::is_valid_utf8(url)) refuse_url(url, "应用仓库地址不是有效的 UTF-8 文本。");
  for (char c : url) {
    if (is_control(static_cast<unsigned char>(c))) refuse_url(url, "应用仓库地址包含控制字符。");
  }
  // git reads "<helper>::<address>" as "run git-remote-<helper>", whatever
  // follows; the helper name is spelled like a URL scheme.
  static const support::Regex transport_re(R"(^[A-Za-z][A-Za-z0-9+.\-]*::)");
  if (transport_re.search(url)) refuse_url(url, "应用仓库地址不能使用 Git 的 <transport>:: 形式。");
  try {
    _normalize_repo_url(url);
  } catch (const std::invalid_argument&) {
    refuse_url(url, "应用仓库地址的端口无效。");
  }
}

void validate_branch(std::string_view branch) {
  if (branch.empty() || branch.front() == '-' || branch == "HEAD") refuse_branch(branch);
  if (!support::is_valid_utf8(branch)) refuse_branch(branch);
  if (branch.back() == '.' || branch.back() == '/' || branch.front() == '/') refuse_branch(branch);
  if (branch.find("..") != std::string_view::npos || branch.find("@{") != std::string_view::npos) {
    refuse_branch(branch);
  }
  for (char c : branch) {
    const auto u = static_cast<unsigned char>(c);
    if (is_control(u) || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) refuse_branch(branch);
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = branch.find('/', start);
    if (!valid_ref_component(branch.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
      refuse_branch(branch);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

}  // namespace corvix::app::services::repolane::internal
