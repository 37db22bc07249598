// The check of the file service's reply and the search for the download URL.
#include <array>
#include <exception>

#include "corvix/shared/http.h"
#include "corvix/shared/sendbay/internal.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/text.h"

namespace corvix::shared::sendbay {
namespace {

constexpr int kErrorStatus = 400;

// Absent and null, the numbers 0, 200 and 201 (false counts as 0, 200.0 as
// 200), and exactly the texts "0", "200" and "201".
bool is_success_code(const Json& code) {
  if (code.is_null()) return true;
  if (code.is_boolean()) return !code.get<bool>();
  if (code.is_number_unsigned()) {
    const auto n = code.get<std::uint64_t>();
    return n == 0 || n == 200 || n == 201;
  }
  if (code.is_number_integer()) {
    const auto n = code.get<std::int64_t>();
    return n == 0 || n == 200 || n == 201;
  }
  if (code.is_number_float()) {
    const double n = code.get<double>();
    return n == 0 || n == 200 || n == 201;
  }
  if (code.is_string()) {
    const auto& text = code.get_ref<const std::string&>();
    return text == "0" || text == "200" || text == "201";
  }
  return false;
}

Json member_or_null(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// What an error shows of `text`: the text itself, for the error's own
// redaction to judge as received, unless a credential survives that.
std::string error_message(const std::string& text, const support::SecretMask& credentials) {
  auto masked = masked_upload_message(text, credentials);
  return masked ? std::move(*masked) : text;
}

// A business code that holds a credential is dropped, as one that looks like
// a credential is.
Json error_business_code(const Json& code, const support::SecretMask& credentials) {
  const std::optional<std::string> text = business_code_text(code);
  return text && credentials.found_in(*text) ? Json(nullptr) : code;
}

}  // namespace

Json parse_upload_response(const support::HttpResponse& response, const support::SecretMask& credentials) {
  const int status = response.status;
  std::string_view body = response.body;
  // A byte-order mark is no reason to refuse a reply.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  Json payload;
  try {
    payload = support::parse_json_text(body);
  } catch (const support::JsonReadError&) {
    if (status >= kErrorStatus) std::throw_with_nested(FileUploadHttpError(status, "远端错误响应不是有效 JSON"));
    std::throw_with_nested(FileUploadBadJsonError("远端返回了无法解析的 JSON", status));
  }
  if (!payload.is_object()) {
    if (status >= kErrorStatus) throw FileUploadHttpError(status, "远端错误响应不是 JSON 对象");
    throw FileUploadBadJsonError("远端返回结构不是 JSON 对象", status);
  }
  // A service may echo the caller's session or token (in its message, its
  // code, anywhere): it is neither printed nor stored. An error's message is
  // redacted as received first, so an echoed token makes it the notice.
  const Json code = member_or_null(payload, "code");
  if (status >= kErrorStatus) {
    const auto text = http::extract_error_message(payload);
    throw FileUploadHttpError(
        status,
        error_message(text && !text->empty() ? *text : "远端请求失败，HTTP " + std::to_string(status), credentials),
        error_business_code(code, credentials));
  }
  if (!is_success_code(code)) {
    const auto text = http::extract_error_message(payload);
    throw FileUploadBusinessError(error_business_code(code, credentials),
                                  error_message(text && !text->empty() ? *text : "远端业务执行失败", credentials),
                                  status);
  }
  credentials.mask(payload);
  return payload;
}

std::optional<std::string> extract_upload_url(const Json& payload) {
  constexpr std::array<const char*, 5> kKeys{"url", "download_url", "downloadUrl", "file_url", "fileUrl"};
  const auto data = payload.find("data");
  const Json* sources[] = {data != payload.end() ? &*data : nullptr, &payload};
  for (const Json* source : sources) {
    if (!source || !source->is_object()) continue;
    for (const char* key : kKeys) {
      const auto it = source->find(key);
      if (it == source->end() || !it->is_string()) continue;
      std::string url = support::trim(it->get_ref<const std::string&>());
      if (!url.empty()) return url;
    }
  }
  return std::nullopt;
}

}  // namespace corvix::shared::sendbay
