// The upload error family: codes, redacted messages, filtered business
// codes, records, causes.
#include <gtest/gtest.h>

#include <exception>

#include "corvix/shared/sendbay.h"
#include "corvix/shared/sendbay/internal.h"

namespace corvix::shared::sendbay {
namespace {

TEST(FileUploadErrors, EachKindHasItsCodeAndIsAFileUploadError) {
  const std::pair<std::function<void()>, std::string_view> cases[] = {
      {[] { throw FileUploadError("x"); }, "FILE_UPLOAD_ERROR"},
      {[] { throw FileUploadHttpError(500, "x"); }, "FILE_UPLOAD_HTTP_ERROR"},
      {[] { throw FileUploadBusinessError(7, "x"); }, "FILE_UPLOAD_BUSINESS_ERROR"},
      {[] { throw FileUploadBadJsonError("x"); }, "FILE_UPLOAD_BAD_JSON"},
  };
  for (const auto& [raise, code] : cases) {
    try {
      raise();
      FAIL();
    } catch (const FileUploadError& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(e.to_dict()["code"], std::string(code));
    }
  }
}

TEST(FileUploadErrors, RecordsHoldCodeMessageStatusAndTheFilteredBusinessCode) {
  EXPECT_EQ(FileUploadError("上传失败", 502).to_dict().dump(),
            R"({"code":"FILE_UPLOAD_ERROR","message":"上传失败","status_code":502})");
  EXPECT_EQ(FileUploadBadJsonError("坏的").to_dict().dump(),
            R"({"code":"FILE_UPLOAD_BAD_JSON","message":"坏的","status_code":null})");
  EXPECT_EQ(FileUploadHttpError(404, "没有").to_dict().dump(),
            R"({"code":"FILE_UPLOAD_HTTP_ERROR","message":"没有","status_code":404,"business_code":null})");
  EXPECT_EQ(FileUploadBusinessError("E_QUOTA", "超额", 200).to_dict().dump(),
            R"({"code":"FILE_UPLOAD_BUSINESS_ERROR","message":"超额","status_code":200,"business_code":"E_QUOTA"})");
  EXPECT_EQ(FileUploadHttpError(401, "x", "bad_token").business_code(), nullptr);
  EXPECT_EQ(FileUploadBusinessError(401, "x").business_code(), 401);
}

TEST(FileUploadErrors, EveryKindRedactsItsMessageOnce) {
  const std::string notice(REDACTED_UPLOAD_MESSAGE);
  EXPECT_EQ(FileUploadError("token=abc").message(), notice);
  EXPECT_EQ(FileUploadHttpError(500, "<html>").message(), notice);
  EXPECT_EQ(FileUploadBusinessError(1, "{\"x\": 1}").message(), notice);
  EXPECT_EQ(FileUploadBadJsonError("  a \n b ").message(), "a b");
  EXPECT_STREQ(FileUploadError("  a \n b ").what(), "a b");
  // An address in a failed attempt's description hides the whole message,
  // while the status stays.
  const FileUploadError error(upload_context_message("/nope", {.endpoint = "https://files.example.com/up",
                                                               .purpose = "p",
                                                               .folder = "f",
                                                               .attempt = 1,
                                                               .max_attempts = 1,
                                                               .message = "timed out"}),
                              504);
  EXPECT_EQ(error.message(), notice);
  EXPECT_EQ(error.status_code(), 504);
}

TEST(FileUploadErrors, ACauseStaysOutOfTheMessageAndTheRecord) {
  try {
    try {
      throw std::runtime_error("connect to https://user:secret@files.example.com failed");
    } catch (const std::exception&) {
      std::throw_with_nested(FileUploadError("上传超时", 504));
    }
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.to_dict().dump(), R"({"code":"FILE_UPLOAD_ERROR","message":"上传超时","status_code":504})");
    EXPECT_STREQ(e.what(), "上传超时");
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), std::runtime_error);
  }
}

}  // namespace
}  // namespace corvix::shared::sendbay
