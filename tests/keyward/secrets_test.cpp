// Keys and credentials a remote service echoes go no further: every
// configured API key, the caller's JWT and session id of 16 bytes or more
// are masked wherever their bytes stand in what a job returns, writes or
// exports; shorter ones are data like any other.
#include <gtest/gtest.h>

#include "corvix/support/json_text.h"
#include "keyward/job_fixture.h"
#include "testing/xlsx_reader.h"

namespace corvix::pricewell::services::keyward::testing {
namespace {

using corvix::testing::read_file;
using corvix::testing::ScriptedReply;

constexpr const char* kKeyA = "key-a-0123456789";
constexpr const char* kKeyB = "key-b-0123456789";
constexpr const char* kJwt = "caller-jwt-0123456789";
constexpr const char* kSession = "sess-0123456789abcdef";

class SecretsTest : public JobTest {
 protected:
  SecretsTest() {
    fake.add_account({.api_key = kKeyA, .tokens = 1000});
    fake.add_account({.api_key = kKeyB, .tokens = 1000});
    provider = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{key(kKeyA, 1), key(kKeyB, 2)});
  }

  KeywardOptions caller() const { return {.jwt = kJwt, .session_id = kSession}; }

  // Each secret, when it is found in `text`.
  static std::vector<std::string> secrets_in(const std::string& text) {
    std::vector<std::string> found;
    for (const char* secret : {kKeyA, kKeyB, kJwt, kSession})
      if (text.find(secret) != std::string::npos) found.emplace_back(secret);
    return found;
  }
};

TEST_F(SecretsTest, EchoedKeysAndCredentialsAreMaskedInTheResultTheFilesAndTheExport) {
  // The token status fails in a way that does not rotate, quoting the other
  // account's key; the reply names every secret, once under a member name.
  fake.fail(kKeyA, {.status = 500,
                    .body = std::string(R"({"error": {"message": "账号 )") + kKeyB + R"( 暂时不可用"}})",
                    .path = "/token"});
  Json echo = Json::object();
  echo["sellerIdList"] = Json::array({Json{{"sellerId", "A1"}, {"note", std::string("用 ") + kKeyA + " 查询"}},
                                      Json{{"sellerId", "A2"}, {kKeyB, std::string(kJwt) + "," + kSession}},
                                      Json{{"sellerId", "A3"}, {std::string("id_") + kKeyB, std::string("a%20") + kKeyA + "x"}}});
  echo["echo"] = std::string(kJwt) + " " + kSession;
  fake.set_response("/topseller", echo);
  uploads.script({ScriptedReply{
      .status = 200, .body = std::string(R"({"code": 0, "data": {"url": "https://files.example.com/f/1?by=)") + kJwt +
                             R"("}})"}});

  const auto result =
      run(manager(caller()), {.scenario = "top-seller", .job_id = "J1", .upload_export = true});
  const std::string record = result.to_dict().dump();
  EXPECT_EQ(secrets_in(record), std::vector<std::string>{}) << record;
  for (const std::string& path : {result.params_path, result.raw_path, result.result_path})
    EXPECT_EQ(secrets_in(read_file(path)), std::vector<std::string>{}) << path;
  EXPECT_EQ(secrets_in(corvix::testing::read_xlsx(result.export_result.path).dump()), std::vector<std::string>{});

  // Masked where they stood, the rest of the text kept.
  EXPECT_EQ(result.data[0]["note"], "用 *** 查询");
  EXPECT_EQ(result.data[1]["***"], "***,***");
  EXPECT_EQ(result.data[2]["id_***"], "a%20***x");
  EXPECT_EQ(result.export_result.url, "https://files.example.com/f/1?by=***");
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_NE(result.warnings[0]["error"]["message"].get<std::string>().find("账号 *** 暂时不可用"), std::string::npos);
  EXPECT_EQ(Json::parse(read_file(result.raw_path))["response"]["echo"], "*** ***");
}

// With the key "test", a reply that says "test" is stored, returned and
// exported as received; a long key is masked inside words and member names.
TEST_F(SecretsTest, ShortKeysAreKeptAsReceivedAndLongOnesMaskedInsideWordsAndNames) {
  fake.add_account({.api_key = "test", .tokens = 1000});
  provider = std::make_shared<RecordingProvider>(std::vector<PricewellApiKey>{key("test", 1), key(kKeyA, 2)});
  const Json reply = Json::parse(R"({"sellerIdList": [
      {"sellerId": "test-seller", "note": "a test run", "test": 1},
      {"sellerId": "x)" + std::string(kKeyA) + R"(y", "url": "https://s.example.com/?q=a%20)" + kKeyA + R"(",
       ")" + kKeyA + R"(_count": 2, "escaped": "line\n)" + kKeyA + R"(\t"}]})");
  fake.set_response("/topseller", reply);

  const auto result = run(manager(caller()), {.scenario = "top-seller", .job_id = "J2", .export_format = "json"});
  const Json kept = Json::parse(R"({"sellerId": "test-seller", "note": "a test run", "test": 1})");
  const Json masked = Json::parse(R"({"sellerId": "x***y", "url": "https://s.example.com/?q=a%20***",
      "***_count": 2, "escaped": "line\n***\t"})");
  const Json stored = Json::parse(read_file(result.raw_path))["response"]["sellerIdList"];
  const Json exported = Json::parse(read_file(result.export_result.path))["sellerIdList"];
  const Json result_file = Json::parse(read_file(result.result_path));
  for (const Json* rows : {&stored, &result.data, &result_file["data"], &exported}) {
    ASSERT_EQ(rows->size(), 2u) << rows->dump();
    EXPECT_EQ((*rows)[0], kept);
    EXPECT_EQ((*rows)[1], masked);
  }
  EXPECT_EQ(secrets_in(read_file(result.raw_path) + read_file(result.export_result.path)), std::vector<std::string>{});
}

TEST_F(SecretsTest, AnErrorThatEndsTheRunQuotesNoKey) {
  // Each account is refused with a message that quotes the other's key.
  fake.fail(kKeyA, {.status = 401, .body = std::string(R"({"message": "请改用 )") + kKeyB + "\"}"});
  fake.fail(kKeyB, {.status = 401, .body = std::string(R"({"message": "请改用 )") + kKeyA + "\"}"});
  const auto error = run_error<PricewellApiError>(manager(caller()), {.scenario = "top-seller"});
  EXPECT_EQ(error.code(), "PRICEWELL_AUTH_ERROR");
  EXPECT_EQ(error.status_code(), 401);
  EXPECT_EQ(secrets_in(error.message()), std::vector<std::string>{}) << error.message();
  EXPECT_NE(error.message().find("请改用 ***"), std::string::npos) << error.message();
  EXPECT_EQ(secrets_in(error.to_dict().dump()), std::vector<std::string>{});
}

TEST_F(SecretsTest, TheTokenStatusMasksWhatItShows) {
  fake.fail(kKeyA, {.status = 200,
                    .body = std::string(R"({"tokensLeft": 5, "note": "备用 )") + kKeyB + "\"}",
                    .path = "/token"});
  const Json status = loop.run(manager(caller()).token_status());
  EXPECT_EQ(status["raw"]["note"], "备用 ***");
  EXPECT_EQ(status["quota"]["tokensLeft"], 5);
}

}  // namespace
}  // namespace corvix::pricewell::services::keyward::testing
