// The Authenticode signature check of a downloaded installer.
#include "corvix/app/services/tolvane.h"
#include "corvix/support/executable_lookup.h"
#include "corvix/support/json_text.h"
#include "corvix/support/text.h"

namespace corvix::app::services::tolvane {
namespace {

// The path is never part of the script text: PowerShell reads it from the
// environment and takes it literally, so no file name can become code.
constexpr std::string_view kSignatureScript =
    "$sig=Get-AuthenticodeSignature -LiteralPath $env:CORVIX_GIT_INSTALLER;"
    "[PSCustomObject]@{Status=[string]$sig.Status;Subject=[string]$sig.SignerCertificate.Subject}"
    "|ConvertTo-Json -Compress";

[[noreturn]] void invalid(const std::string& message) { throw domain::AppGitError("GIT-SIGNATURE-INVALID", message); }

// A member of the reply as text: a string as it is, a missing, null or empty
// member as "", anything else as its JSON text. A reply that is not an
// object has no members.
std::string member_text(const Json& reply, const char* key) {
  if (!reply.is_object() || !reply.contains(key)) return "";
  const Json& value = reply.at(key);
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return support::dump_compact(value);
}

}  // namespace

std::string TolvaneService::_verify_authenticode(const std::filesystem::path& installer) {
  const std::string search_path = support::process_search_path();
  auto powershell = support::find_executable("powershell.exe", search_path);
  if (!powershell) powershell = support::find_executable("pwsh.exe", search_path);
  if (!powershell) invalid("无法找到 PowerShell 验证 Git 安装包签名。");

  Environment env = environ;
  env["CORVIX_GIT_INSTALLER"] = installer.string();
  const support::ProcessResult result = support::run_process({
      .argv = {*powershell, "-NoProfile", "-NonInteractive", "-Command", std::string(kSignatureScript)},
      .env = std::move(env),
      .timeout = timeouts.powershell,
  });

  Json reply;
  try {
    reply = Json::parse(result.out);
  } catch (const Json::exception&) {
    std::throw_with_nested(domain::AppGitError("GIT-SIGNATURE-INVALID", "无法读取 Git 安装包数字签名结果。"));
  }
  const std::string status = member_text(reply, "Status");
  const std::string subject = support::trim(member_text(reply, "Subject"));
  if (result.exit_code != 0 || status != "Valid" || subject.empty()) {
    Json detail = Json::object();
    detail["status"] = status;
    detail["publisher"] = subject.empty() ? Json(nullptr) : Json(subject);
    throw domain::AppGitError("GIT-SIGNATURE-INVALID", "Git 安装包数字签名无效。", {.detail = std::move(detail)});
  }
  return subject;
}

}  // namespace corvix::app::services::tolvane
