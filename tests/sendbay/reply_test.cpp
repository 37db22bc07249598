// The check of the file service's reply and the search for the URL.
#include <gtest/gtest.h>

#include <functional>

#include "corvix/shared/sendbay/internal.h"
#include "corvix/support/json_reader.h"

namespace corvix::shared::sendbay {
namespace {

support::HttpResponse reply(int status, std::string body) {
  support::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Runs the check and describes its outcome: "ok" or "<code> <status> <message> [<business code>]".
std::string outcome(int status, const std::string& body) {
  try {
    parse_upload_response(reply(status, body));
    return "ok";
  } catch (const FileUploadHttpError& e) {
    return std::string(e.code()) + " " + std::to_string(*e.status_code()) + " " + e.message() + " " +
           e.business_code().dump();
  } catch (const FileUploadBusinessError& e) {
    return std::string(e.code()) + " " + std::to_string(*e.status_code()) + " " + e.message() + " " +
           e.business_code().dump();
  } catch (const FileUploadError& e) {
    return std::string(e.code()) + " " + std::to_string(*e.status_code()) + " " + e.message();
  }
}

TEST(ParseUploadResponse, StatusBodyAndBusinessCodeDecide) {
  const std::tuple<int, const char*, const char*> cases[] = {
      {200, "", "FILE_UPLOAD_BAD_JSON 200 远端返回了无法解析的 JSON"},
      {404, "<html>nope</html>", "FILE_UPLOAD_HTTP_ERROR 404 远端错误响应不是有效 JSON null"},
      {200, "[]", "FILE_UPLOAD_BAD_JSON 200 远端返回结构不是 JSON 对象"},
      {400, "[]", "FILE_UPLOAD_HTTP_ERROR 400 远端错误响应不是 JSON 对象 null"},
      {404, R"({"code": 7})", "FILE_UPLOAD_HTTP_ERROR 404 远端请求失败，HTTP 404 7"},
      {503, R"({"code": "E_BUSY", "message": "服务繁忙"})", "FILE_UPLOAD_HTTP_ERROR 503 服务繁忙 \"E_BUSY\""},
      {401, R"({"code": 401, "msg": "invalid token"})",
       "FILE_UPLOAD_HTTP_ERROR 401 远端错误消息可能包含敏感信息，已隐藏 401"},
      {200, R"({"code": 0})", "ok"},
      {200, R"({"code": 200})", "ok"},
      {200, R"({"code": 201})", "ok"},
      {200, R"({"code": "0"})", "ok"},
      {200, R"({"code": "200"})", "ok"},
      {200, R"({"code": "201"})", "ok"},
      {200, R"({"code": 200.0})", "ok"},
      {200, R"({"code": false})", "ok"},
      {200, R"({"code": null})", "ok"},
      {200, R"({})", "ok"},
      {302, R"({"url": "x"})", "ok"},
      {201, "\xEF\xBB\xBF{}", "ok"},
      {200, R"({"code": true})", "FILE_UPLOAD_BUSINESS_ERROR 200 远端业务执行失败 null"},
      {200, R"({"code": 1})", "FILE_UPLOAD_BUSINESS_ERROR 200 远端业务执行失败 1"},
      {200, R"({"code": "FAIL"})", "FILE_UPLOAD_BUSINESS_ERROR 200 远端业务执行失败 \"FAIL\""},
      {200, R"({"code": " 200"})", "FILE_UPLOAD_BUSINESS_ERROR 200 远端业务执行失败 null"},
      {200, R"({"code": "200.0"})", "FILE_UPLOAD_BUSINESS_ERROR 200 远端业务执行失败 null"},
      {200, R"({"code": [0]})", "FILE_UPLOAD_BUSINESS_ERROR 200 远端业务执行失败 null"},
      {200, R"({"code": 5, "message": "文件过大"})", "FILE_UPLOAD_BUSINESS_ERROR 200 文件过大 5"},
  };
  for (const auto& [status, body, expected] : cases) EXPECT_EQ(outcome(status, body), expected) << status << " " << body;
}

TEST(ParseUploadResponse, ADecodeFailureIsKeptAsTheCause) {
  try {
    parse_upload_response(reply(200, "{broken"));
    FAIL();
  } catch (const FileUploadBadJsonError& e) {
    EXPECT_THROW(dynamic_cast<const std::nested_exception&>(e).rethrow_nested(), support::JsonReadError);
  }
}

TEST(ExtractUploadUrl, DataFirstThenTheTopLevelTrimmedTextsOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"data": {"fileUrl": " a "}, "url": "b"})", "a"},
      {R"({"data": {"url": "   "}, "url": "b"})", "b"},
      {R"({"data": "text", "download_url": "c"})", "c"},
      {R"({"data": {"url": 5, "downloadUrl": "d"}})", "d"},
      {R"({"data": null, "file_url": "e"})", "e"},
      {R"({"data": [{"url": "x"}]})", std::nullopt},
      {R"({"url": 1})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [body, url] : cases) EXPECT_EQ(extract_upload_url(Json::parse(body)), url) << body;
}

}  // namespace
}  // namespace corvix::shared::sendbay
