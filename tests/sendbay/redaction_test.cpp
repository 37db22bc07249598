// What an upload error may show: the redaction of messages and the filter
// of business codes.
#include <gtest/gtest.h>

#include <chrono>

#include "corvix/shared/sendbay.h"
#include "corvix/shared/sendbay/internal.h"
#include "corvix/support/text.h"

namespace corvix::shared::sendbay {
namespace {

const std::string kNotice(REDACTED_UPLOAD_MESSAGE);

TEST(SafeUploadMessage, TextThatMayCarryASecretIsReplacedWhole) {
  const char* hits[] = {
      "bearer abc", "BeArEr", "tokens expired", "bad tokenizer", "Authorization failed", "no cookie", "secret",
      "PASSWORD wrong", "credentials", "apikey", "api key", "api_key", "api-key", "API\u3000KEY", "api\x1ckey",
      "accesskey", "access key", "private_key", "device-code", "session lost", "signature mismatch", "签名错误",
      "密钥无效", "密码错误", "凭证过期", "\u017Fession",  // long s folds to s
      "to\u212Aen",                                        // the Kelvin sign folds to k
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "xeyJabc.d", "EYJ-_.x", "eyJ.x", "sk-live_123", "SK-x",
      "task-1", "AKIAIOSFODNN7", "ltai5tABC", "{\"a\": 1}", "x}", "<html>", "a>b", "see http://host/x",
      "HTTPS://host", "[error]", "a [b", "line\n[b", "\u3000[b",
      "fine text but with token at the end of a very long line",
  };
  for (const char* text : hits) EXPECT_EQ(safe_upload_message(text), kNotice) << text;
}

TEST(SafeUploadMessage, OtherTextIsCollapsedTrimmedAndCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"上传失败：服务繁忙", "上传失败：服务繁忙"},
      {"  a\t\tb\n\u3000c \x1c d\u0085\r\n ", "a b c d"},
      {"api  key", "api key"},  // two blanks: no credential word
      {"a[b", "a[b"},
      {"eyJabc", "eyJabc"},
      {"eyJabc.", "eyJabc."},
      {"eyJ abc.d", "eyJ abc.d"},
      {"eyJ\u180Eabc.d", "eyJ\u180Eabc.d"},  // U+180E is neither a word character nor white space
      {"sk-", "sk-"},
      {"sk_abc", "sk_abc"},
      {"AKIA", "AKIA"},
      {"abc\xff", "abc\uFFFD"},
      {"", std::string(EMPTY_UPLOAD_MESSAGE)},
      {" \t\n\u3000 ", std::string(EMPTY_UPLOAD_MESSAGE)},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(safe_upload_message(text), shown) << text;
}

TEST(SafeUploadMessage, CutsAtFiveHundredCodePoints) {
  EXPECT_EQ(safe_upload_message(std::string(600, 'a')), std::string(500, 'a'));
  EXPECT_EQ(safe_upload_message(std::string(500, 'a')), std::string(500, 'a'));
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "中";
  EXPECT_EQ(safe_upload_message(chinese), chinese.substr(0, 500 * 3));
  // The cut counts the collapsed text: a blank may be the last character.
  EXPECT_EQ(safe_upload_message(std::string(499, 'a') + "   \t b"), std::string(499, 'a') + " ");
  // A hit anywhere gives the notice, not a shortened text.
  EXPECT_EQ(safe_upload_message(std::string(1000, 'a') + " token"), kNotice);
}

TEST(SafeUploadMessage, WhiteSpaceIsExactlyTheTrimmingSet) {
  for (char32_t c = 1; c < 0x3100; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string ch;
    support::append_utf8(ch, c);
    if (has_sensitive_upload_text("x" + ch)) continue;  // a brace, "<", …
    EXPECT_EQ(has_sensitive_upload_text("x" + ch + "["), support::is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(has_sensitive_upload_text("api" + ch + "key"), support::is_unicode_space(c) || c == '_' || c == '-')
        << std::hex << static_cast<unsigned>(c);
  }
}

TEST(SafeUploadMessage, HostileTextTakesLinearTime) {
  const std::size_t kMiB = 1 << 20;
  auto repeat = [&](const std::string& unit, const std::string& tail = "") {
    std::string text;
    while (text.size() < kMiB) text += unit;
    return text + tail;
  };
  const std::pair<std::string, std::string> cases[] = {
      {repeat("eyJ"), repeat("eyJ")},
      {repeat("eyJ", "."), repeat("eyJ", ".")},
      {repeat("eyJ-", "-"), repeat("eyJ-", "-")},
      {repeat("eyJ", ".x"), kNotice},
      {repeat("eyJ.", ""), kNotice},
      {repeat("skk-"), repeat("skk-")},
      {repeat("akia"), kNotice},
      {repeat("akiz"), repeat("akiz")},
      {repeat("ap"), repeat("ap")},
  };
  for (const auto& [text, shown] : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string result = safe_upload_message(text);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, shown.size() > 500 ? shown.substr(0, 500) : shown) << text.substr(0, 12);
    // Linear work is a few milliseconds; the quadratic pattern took minutes.
    EXPECT_LT(took, std::chrono::seconds(3)) << text.substr(0, 12);
  }
}

TEST(SafeUploadBusinessCode, KeepsShortIdentifiersOnly) {
  const std::pair<Json, Json> cases[] = {
      {401, 401},
      {-5, -5},
      {Json(18446744073709551615ull), Json(18446744073709551615ull)},
      {"ABC_def-1", "ABC_def-1"},
      {std::string(64, 'A'), std::string(64, 'A')},
      {true, nullptr},
      {false, nullptr},
      {1.5, nullptr},
      {200.0, nullptr},
      {nullptr, nullptr},
      {"", nullptr},
      {std::string(65, 'A'), nullptr},
      {"a b", nullptr},
      {"a.b", nullptr},
      {"中", nullptr},
      {"TOKEN_x", nullptr},
      {"Session", nullptr},
      {"cookie1", nullptr},
      {"api_key", nullptr},
      {"sk-abc", nullptr},
      {"AKIA123", nullptr},
      {Json::array(), nullptr},
      {Json::object(), nullptr},
  };
  for (const auto& [value, kept] : cases) {
    const Json result = safe_upload_business_code(value);
    EXPECT_EQ(result, kept) << value.dump();
    EXPECT_EQ(result.type(), kept.type()) << value.dump();
  }
}

TEST(UploadContextMessage, DescribesTheAttemptAndToleratesAFileThatCannotBeMeasured) {
  const UploadContext context{.endpoint = "/v1/file/upload",
                              .purpose = "pricewell_export",
                              .folder = "pricewell/export",
                              .attempt = 3,
                              .max_attempts = 3,
                              .message = "连接被拒绝"};
  const auto dir = std::filesystem::temp_directory_path();
  EXPECT_EQ(upload_context_message(dir / "no-such-file-here.xlsx", context),
            "文件上传失败：连接被拒绝；endpoint=/v1/file/upload，folder=pricewell/export，purpose=pricewell_export，"
            "file=no-such-file-here.xlsx，size=0，attempt=3/3");
  // A directory has no size to read: 0, never an error in place of the upload's.
  EXPECT_NE(upload_context_message(dir, context).find("，size=0，"), std::string::npos);
}

}  // namespace
}  // namespace corvix::shared::sendbay
