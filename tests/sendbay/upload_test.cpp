// Uploads against a file-service stand-in on loopback: the request on the
// wire, retries and their pauses, and the failures a caller sees.
#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <functional>
#include <system_error>

#include "sendbay/sendbay_fixture.h"

namespace corvix::shared::sendbay {
namespace {

using corvix::testing::ScopedEnv;
using corvix::testing::ScriptedReply;
using testing::UploadTest;

const std::string kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The exception nested in `error`, rethrown into `check`.
template <typename Cause>
bool has_cause(const std::exception& error) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (!nested || !nested->nested_ptr()) return false;
  try {
    nested->rethrow_nested();
  } catch (const Cause&) {
    return true;
  } catch (...) {
  }
  return false;
}

TEST_F(UploadTest, SendsTheFieldsThenTheFileAndReturnsTheUrl) {
  Json metadata = Json::object();
  metadata["job_id"] = "j1";
  metadata["scenario"] = "类目搜索";
  metadata["site"] = "US";
  metadata["filename"] = "export.csv";
  metadata["format"] = "xlsx";
  metadata["mime_type"] = kXlsx;
  const auto result = client().upload(
      file_, {.purpose = "pricewell_export", .folder = "pricewell/export", .public_flag = "1", .metadata = metadata});
  EXPECT_EQ(result.url, "https://files.example.com/f/1");
  EXPECT_EQ(result.raw.dump(), R"({"code":0,"data":{"url":"https://files.example.com/f/1"}})");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/file/upload");
  const auto parts = requests[0].parts();
  ASSERT_EQ(parts.size(), 5u);
  const std::pair<const char*, std::string> fields[] = {
      {"folder", "pricewell/export"},
      {"public", "1"},
      {"purpose", "pricewell_export"},
      {"metadata", R"({"job_id": "j1", "scenario": "类目搜索", "site": "US", "filename": "export.csv", )"
                   R"("format": "xlsx", "mime_type": ")" + kXlsx + "\"}"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parts[i].name, fields[i].first);
    EXPECT_EQ(parts[i].content, fields[i].second);
    EXPECT_EQ(parts[i].filename, std::nullopt);
    EXPECT_EQ(parts[i].content_type, std::nullopt);
  }
  EXPECT_EQ(parts[4].name, "file");
  EXPECT_EQ(parts[4].filename, "export.csv");
  EXPECT_EQ(parts[4].content_type, "text/csv");
  EXPECT_EQ(parts[4].content, "id,name\n1,widget\n");
  EXPECT_TRUE(sleeper_->pauses.empty());
}

TEST_F(UploadTest, TheSentNameIsEscapedAndTheTypeFollowsTheLocalName) {
  client({.file_field = "upload\"x"}).upload(file_, {.purpose = "p", .filename = "a\"b\r\nc.json"});
  const auto parts = server_.requests().at(0).parts();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[3].name, "upload%22x");
  EXPECT_EQ(parts[3].filename, "a%22b%0D%0Ac.json");
  EXPECT_EQ(parts[3].content_type, "text/csv");
}

TEST_F(UploadTest, DefaultsFillEmptyPerUploadValuesAndUnknownTypesAreOctetStreams) {
  corvix::testing::write_file(dir_ / "blob.unknownext", "x");
  client({.folder = "reports", .public_flag = "0"})
      .upload(dir_ / "blob.unknownext", {.purpose = "p", .folder = "", .public_flag = "", .metadata = Json::object()});
  const auto parts = server_.requests().at(0).parts();
  ASSERT_EQ(parts.size(), 4u);  // an empty metadata object sends no part
  EXPECT_EQ(parts[0].content, "reports");
  EXPECT_EQ(parts[1].content, "0");
  EXPECT_EQ(parts[3].filename, "blob.unknownext");
  EXPECT_EQ(parts[3].content_type, "application/octet-stream");
}

TEST_F(UploadTest, RetryableStatusesAreRetriedWithGrowingPausesAndTheWholeFileEachTime) {
  std::string content(300000, 'z');
  corvix::testing::write_file(file_, content);
  server_.script({{.status = 503, .body = "busy"}, {.status = 503, .body = "busy"}, {}});
  const auto result = client().upload(file_, {.purpose = "p"});
  EXPECT_EQ(result.url, "https://files.example.com/f/1");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_EQ(request.parts().at(3).content, content);
  EXPECT_EQ(sleeper_->pauses, (std::vector<double>{0.2, 0.4}));
}

TEST_F(UploadTest, RetryableStatusOnTheLastAttemptIsTheReplysHttpError) {
  server_.script({{.status = 500, .body = "{}"}, {.status = 500, .body = "{}"}, {.status = 500, .body = "{}"}});
  try {
    client().upload(file_, {.purpose = "p"});
    FAIL();
  } catch (const FileUploadHttpError& e) {
    EXPECT_EQ(e.status_code(), 500);
    EXPECT_EQ(e.message(), "远端请求失败，HTTP 500");
  }
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(sleeper_->pauses, (std::vector<double>{0.2, 0.4}));
}

TEST_F(UploadTest, PausesGrowToOneSecondAndTheRetryCountIsReadAtEachUpload) {
  const auto upload = client();
  ScopedEnv retries(std::string(ENV_FILE_UPLOAD_RETRIES), "6");
  std::vector<ScriptedReply> replies(6, ScriptedReply{.status = 429, .body = "{}"});
  replies.push_back({});
  server_.script(replies);
  upload.upload(file_, {.purpose = "p"});
  EXPECT_EQ(server_.requests().size(), 7u);
  EXPECT_EQ(sleeper_->pauses, (std::vector<double>{0.2, 0.4, 0.6000000000000001, 0.8, 1.0, 1.0}));
}

TEST_F(UploadTest, OtherStatusesEndTheUploadAtOnceAndRedirectsAreNotFollowed) {
  const std::tuple<int, const char*, const char*> cases[] = {
      {302, "{}", "FILE_UPLOAD_BAD_JSON 文件上传响应缺少下载链接"},
      {404, "{}", "FILE_UPLOAD_HTTP_ERROR 远端请求失败，HTTP 404"},
      {408, "{}", "FILE_UPLOAD_HTTP_ERROR 远端请求失败，HTTP 408"},
      {501, "{}", "FILE_UPLOAD_HTTP_ERROR 远端请求失败，HTTP 501"},
      {200, R"({"code": 0, "data": {}})", "FILE_UPLOAD_BAD_JSON 文件上传响应缺少下载链接"},
  };
  for (const auto& [status, body, expected] : cases) {
    server_.script({{.status = status, .body = body, .headers = {{"Location", server_.url("/elsewhere")}}}});
    const std::size_t before = server_.requests().size();
    try {
      client().upload(file_, {.purpose = "p"});
      ADD_FAILURE() << status;
    } catch (const FileUploadError& e) {
      EXPECT_EQ(std::string(e.code()) + " " + e.message(), expected);
      EXPECT_EQ(e.status_code(), status);
    }
    EXPECT_EQ(server_.requests().size(), before + 1) << status;
  }
  for (const auto& r : server_.requests()) EXPECT_EQ(r.target, "/v1/file/upload");
  EXPECT_TRUE(sleeper_->pauses.empty());
}

TEST_F(UploadTest, ATimeOutOnTheLastAttemptIsAFileUploadErrorWithTheTimeOutAsCause) {
  ScopedEnv retries(std::string(ENV_FILE_UPLOAD_RETRIES), "1");
  server_.script({{.stall = true}, {.stall = true}});
  const auto upload = client({.http = support::HttpClientOptions{.stall_timeout = std::chrono::milliseconds(1000)}});
  try {
    upload.upload(file_, {.purpose = "p"});
    FAIL();
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.code(), "FILE_UPLOAD_ERROR");
    EXPECT_EQ(e.status_code(), std::nullopt);
    // The description names the endpoint's address, so it is hidden whole.
    EXPECT_EQ(e.message(), REDACTED_UPLOAD_MESSAGE);
    EXPECT_TRUE(has_cause<support::HttpTimeoutError>(e));
  }
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(sleeper_->pauses, std::vector<double>{0.2});
}

TEST_F(UploadTest, ATimeOutFollowedByASuccessReturnsTheSuccess) {
  server_.script({{.stall = true}, {}});
  const auto upload = client({.http = support::HttpClientOptions{.stall_timeout = std::chrono::milliseconds(1000)}});
  EXPECT_EQ(upload.upload(file_, {.purpose = "p"}).url, "https://files.example.com/f/1");
  EXPECT_EQ(sleeper_->pauses, std::vector<double>{0.2});
}

TEST_F(UploadTest, TransportFailuresAreRetriedThenReportedWithTheirContext) {
  server_.script({{.hang_up = true}, {.hang_up = true}, {.hang_up = true}});
  // A path endpoint keeps the description free of any address, so it shows.
  ScopedEnv marlo(std::string(auth::ENV_MARLO_URL), "127.0.0.1:" + std::to_string(server_.port()));
  try {
    client({.endpoint = "/v1/file/upload"}).upload(file_, {.purpose = "report", .folder = "f1"});
    FAIL();
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.code(), "FILE_UPLOAD_ERROR");
    EXPECT_TRUE(has_cause<support::HttpError>(e));
    EXPECT_FALSE(has_cause<support::HttpTimeoutError>(e));
    const std::string& m = e.message();
    EXPECT_EQ(m.rfind("文件上传失败：", 0), 0u) << m;
    EXPECT_NE(m.find("；endpoint=127.0.0.1:" + std::to_string(server_.port()) + "/v1/file/upload，folder=f1，"
                     "purpose=report，file=export.csv，size=17，attempt=3/3"),
              std::string::npos)
        << m;
  }
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(sleeper_->pauses, (std::vector<double>{0.2, 0.4}));
}

TEST_F(UploadTest, AReplyBodyOverTheLimitIsATransportFailure) {
  ScopedEnv retries(std::string(ENV_FILE_UPLOAD_RETRIES), "0");
  server_.script({{.body = std::string(MAX_REPLY_BYTES + 1, ' ')}});
  try {
    client().upload(file_, {.purpose = "p"});
    FAIL();
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.code(), "FILE_UPLOAD_ERROR");
    EXPECT_TRUE(has_cause<support::HttpError>(e));
  }
  EXPECT_TRUE(sleeper_->pauses.empty());
}

TEST_F(UploadTest, MissingFileAndMissingEndpointAreRefusedBeforeAnyRequest) {
  try {
    client().upload(dir_ / "gone.csv", {.purpose = "p"});
    FAIL();
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.code(), "FILE_UPLOAD_ERROR");
    EXPECT_EQ(e.message(), "上传文件不存在：" + (dir_ / "gone.csv").string());
    EXPECT_EQ(e.status_code(), std::nullopt);
  }
  try {
    client().upload(dir_ / "MySession.csv", {.purpose = "p"});
    FAIL();
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.message(), REDACTED_UPLOAD_MESSAGE);
  }
  auto disabled = client();
  disabled.set_endpoint("");
  EXPECT_FALSE(disabled.enabled());
  try {
    disabled.upload(dir_ / "gone.csv", {.purpose = "p"});
    FAIL();
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.message(), "缺少 CORVIX_FILE_UPLOAD_ENDPOINT");
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(auth_->auth_calls.empty());
}

TEST_F(UploadTest, ADirectoryOrBadMetadataFailsWithoutAFileUploadError) {
  try {
    client().upload(dir_.path(), {.purpose = "p"});
    FAIL();
  } catch (const FileUploadError&) {
    FAIL() << "not an upload error";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
  EXPECT_THROW(client().upload(file_, {.purpose = "p", .metadata = Json::array()}), std::invalid_argument);
  EXPECT_TRUE(server_.requests().empty());
}

// A caller that made the file itself, in a directory of its own, says that
// no link belongs there: a link at the path, put there before the upload or
// while it picks its credentials, sends nothing. Other callers' links are
// followed.
TEST_F(UploadTest, ALinkIsNotFollowedWhenTheCallerSaysNoneBelongsThere) {
  struct SwappingAuth : testing::FakeAuthClient {
    auth::RequestAuth build_request_auth(const std::string& alias) override {
      if (before) before();
      return testing::FakeAuthClient::build_request_auth(alias);
    }
    std::function<void()> before;
  };
  corvix::testing::write_file(dir_ / "key", "private key");
  const auto link = dir_ / "export.xlsx";
  std::filesystem::create_symlink(dir_ / "key", link);
  try {
    client().upload(link, {.purpose = "p", .follow_final_link = false});
    FAIL() << "uploaded";
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.message(), "上传文件是符号链接，已拒绝：" + link.string());
  }

  auto swapping = std::make_shared<SwappingAuth>();
  swapping->before = [&] {
    std::filesystem::remove(file_);
    std::filesystem::create_symlink(dir_ / "key", file_);
  };
  try {
    client({.auth_client = swapping}).upload(file_, {.purpose = "p", .follow_final_link = false});
    FAIL() << "uploaded";
  } catch (const FileUploadError&) {
    FAIL() << "not an upload error";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_TRUE(server_.requests().empty());

  client().upload(link, {.purpose = "p"});
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].parts().back().content, "private key");
}

TEST_F(UploadTest, AFileThatChangesWhileItIsSentIsAFileUploadErrorAndNotRetried) {
  struct Case {
    std::string name;
    // Far more than the socket buffers hold, so the shrink comes while the
    // file is still being read.
    std::uintmax_t size;
    std::function<void()> change;
    bool shrank;
  };
  const Case cases[] = {
      {"shrinks", 64u << 20, [&] { std::filesystem::resize_file(file_, 10); }, true},
      {"grows", 20, [&] { std::ofstream(file_, std::ios::binary | std::ios::app) << "appended"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::resize_file(file_, c.size);
    server_.script({{.before_body = c.change}});
    try {
      client().upload(file_, {.purpose = "p"});
      FAIL() << "uploaded";
    } catch (const FileUploadError& e) {
      EXPECT_EQ(e.code(), "FILE_UPLOAD_ERROR");
      EXPECT_EQ(e.message(), "上传文件在上传过程中被修改：" + file_.string());
      EXPECT_EQ(e.status_code(), std::nullopt);
      EXPECT_EQ(has_cause<std::system_error>(e), c.shrank);
    }
    // Not retried: a retry would have paused first.
    EXPECT_TRUE(sleeper_->pauses.empty());
  }
}

TEST_F(UploadTest, ASessionIdThatWouldSplitTheCookieIsRefusedBeforeSending) {
  const std::vector<std::string> sessions{"abc; admin=1", "abc\r\nX-Injected: 1", std::string("abc\0d", 5)};
  for (const auto& session : sessions) {
    EXPECT_THROW(client({.jwt = "jwt", .session_id = session}).upload(file_, {.purpose = "p"}), std::invalid_argument);
  }
  EXPECT_THROW(client({.jwt = "a\r\nX-Injected: 1"}).upload(file_, {.purpose = "p"}), std::invalid_argument);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(sleeper_->pauses.empty());
}

}  // namespace
}  // namespace corvix::shared::sendbay

namespace corvix::shared::sendbay {
namespace {

// Trades a session for a token that no redaction rule would recognise.
class TradingAuthClient : public testing::FakeAuthClient {
 public:
  std::string get_token_by_session(const std::string& session_id, const std::string& alias) override {
    FakeAuthClient::get_token_by_session(session_id, alias);
    return "exch-0123456789abcdef";
  }
};

// A file service that echoes the caller's session id or the token it was
// traded for: neither reaches a message, a business code or the reply handed
// back, wherever its bytes stand. The redaction sees each message as
// received, so one that echoes a JWT is the notice, not a masked text.
TEST_F(UploadTest, EchoedCredentialsAreMaskedInErrorsAndReplies) {
  const std::string session = "sess-0123456789abcdef";
  const std::string token = "exch-0123456789abcdef";
  const auto traded = std::make_shared<TradingAuthClient>();
  const FileUploadClient caller = client({.auth_client = traded, .session_id = session});
  const std::string echoes_session = R"({"code": ")" + session + R"(", "message": "用户 )" + session + R"( 无权上传"})";
  const std::string echoes_token = R"({"code": ")" + token + R"(", "message": "请用 )" + token + R"(重试"})";
  const std::string glued = R"({"code": 7, "message": "user_)" + session + R"(x has no quota"})";
  const std::string long_text = std::string(490, 'x') + " " + session;
  const struct {
    int status;
    std::string body;
    std::string code;
    std::string message;
    Json business_code = nullptr;
  } cases[] = {
      {403, echoes_session, "FILE_UPLOAD_HTTP_ERROR", "用户 *** 无权上传"},
      {200, echoes_token, "FILE_UPLOAD_BUSINESS_ERROR", "请用 ***重试"},
      {200, glued, "FILE_UPLOAD_BUSINESS_ERROR", "user_***x has no quota", 7},
      // Cut after 500 characters, and not in the middle of a secret.
      {400, R"({"message": ")" + long_text + R"("})", "FILE_UPLOAD_HTTP_ERROR", std::string(490, 'x') + " ***"},
  };
  for (const auto& c : cases) {
    server_.script({ScriptedReply{.status = c.status, .body = c.body}});
    try {
      caller.upload(file_, {.purpose = "p"});
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const FileUploadError& e) {
      const Json record = e.to_dict();
      EXPECT_EQ(record["code"], c.code);
      EXPECT_EQ(record["message"], c.message);
      EXPECT_EQ(record["business_code"], c.business_code);
    }
  }

  server_.script({ScriptedReply{
      .body = R"({"code": 0, "data": {"url": "https://files.example.com/f/1?t=)" + token + R"("}, "owner": ")" +
              session + R"(", ")" + session + R"(_files": 1})"}});
  const FileUploadResult result = caller.upload(file_, {.purpose = "p"});
  EXPECT_EQ(result.url, "https://files.example.com/f/1?t=***");
  EXPECT_EQ(result.raw.dump(), R"({"code":0,"data":{"url":"https://files.example.com/f/1?t=***"},"owner":"***",)"
                               R"("***_files":1})");
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer " + token);
}

// The message is redacted as received: a service that echoes the caller's
// JWT gets the notice, as it would for any token. Credentials shorter than
// 16 bytes are not masked: the reply comes back as received.
TEST_F(UploadTest, TheRedactionSeesTheMessageBeforeAnyMasking) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJl";
  server_.script({ScriptedReply{.status = 401, .body = R"({"message": "bad jwt )" + jwt + R"("})"}});
  try {
    client({.jwt = jwt}).upload(file_, {.purpose = "p"});
    ADD_FAILURE() << "no error";
  } catch (const FileUploadError& e) {
    EXPECT_EQ(e.message(), REDACTED_UPLOAD_MESSAGE);
  }

  const std::string short_session = "s-test-01";
  const FileUploadClient caller = client({.jwt = "test-jwt-42", .session_id = short_session});
  server_.script({ScriptedReply{.status = 403, .body = R"({"code": "s-test-01", "message": "s-test-01 is a test-jwt-42 user"})"},
                  ScriptedReply{.body = R"({"code": 0, "data": {"url": "https://files.example.com/s-test-01"}, "s-test-01": "test-jwt-42"})"}});
  try {
    caller.upload(file_, {.purpose = "p"});
    ADD_FAILURE() << "no error";
  } catch (const FileUploadHttpError& e) {
    EXPECT_EQ(e.message(), "s-test-01 is a test-jwt-42 user");
    EXPECT_EQ(e.business_code(), Json("s-test-01"));
  }
  const FileUploadResult result = caller.upload(file_, {.purpose = "p"});
  EXPECT_EQ(result.url, "https://files.example.com/s-test-01");
  EXPECT_EQ(result.raw["s-test-01"], Json("test-jwt-42"));
}

}  // namespace
}  // namespace corvix::shared::sendbay
