/*
 * Reads a data-contract JSON file and turns its two kinds of failure into coded AppProjectErrors.
 * A std::system_error from reading becomes APP-CONTRACT-UNREADABLE, and a JsonReadError from
 * parsing becomes APP-CONTRACT-INVALID-JSON. Each is thrown with std::throw_with_nested, so the
 * original exception stays reachable through std::rethrow_if_nested.
 */
#include "contract_document.h"

#include <system_error>

#include "corvix/app/domain/exceptions.h"
#include "corvix/support/json_reader.h"

namespace corvix::host {
namespace {

using app::domain::AppProjectError;
using corvix::support::Json;

// Maps the parse-error kind to the word placed in the detail's reason; the return after the switch
// covers a value outside the four enumerators.
const char* read_error_kind(support::JsonReadError::Kind kind) {
  switch (kind) {
    case support::JsonReadError::Kind::kByteOrderMark: return "byte_order_mark";
    case support::JsonReadError::Kind::kInvalidUtf8: return "invalid_utf8";
    case support::JsonReadError::Kind::kTooDeep: return "too_deep";
    case support::JsonReadError::Kind::kSyntax: return "syntax";
  }
  return "syntax";
}

}  // namespace

Json read_contract_document(const std::filesystem::path& file, const std::string& shown, const std::string& root_option) {
  try {
    return support::read_json_file(file);
  } catch (const std::system_error& e) {
    // A FIFO, a socket or a device in the document's place is refused
    // without being waited on or read.
    const std::string reason = e.code() == std::errc::invalid_argument ? "Not a regular file" : e.code().message();
    Json detail = {{"path", shown}, {"reason", reason}};
    std::throw_with_nested(AppProjectError("APP-CONTRACT-UNREADABLE", "无法读取数据合同文件：" + shown,
                                           {.fix_hint = "确认文件存在且可读，或用 " + root_option + " 指定项目根目录。",
                                            .detail = detail}));
  } catch (const support::JsonReadError& e) {
    // The detail keeps the kind word for programs and the reader's own message for people; the
    // hint quotes kMaxJsonDepth, so the depth it names follows that constant.
    Json detail = {{"path", shown}, {"reason", read_error_kind(e.kind())}, {"error", e.what()}};
    std::throw_with_nested(AppProjectError("APP-CONTRACT-INVALID-JSON", "数据合同文件不是有效的 JSON：" + shown,
                                           {.fix_hint = "以 UTF-8（不带 BOM）保存为合法 JSON，嵌套不超过 " +
                                                        std::to_string(support::kMaxJsonDepth) + " 层。",
                                            .detail = detail}));
  }
}

}  // namespace corvix::host
