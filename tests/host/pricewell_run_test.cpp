// corvix pricewell scenarios, run and token-status, run as child processes
// against the loopback fake of the product-data API and a file-service
// stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "corvix/support/json.h"
#include "host/corvix_command.h"
#include "testing/fixtures.h"
#include "testing/loopback_server.h"
#include "testing/pricewell_fake.h"
#include "testing/upload_server.h"

namespace {

using corvix::testing::read_file;

// Keys long enough to be masked (16 bytes or more).
const std::string kRevokedKey = "key-revoked-0123456789";
// Only this key has an account in the fake, with 100 tokens.
const std::string kGoodKey = "key-good-0123456789";
using Json = ::corvix::support::Json;

// The fake API knows only the good key's account, with 100 tokens, and charges 50 per topseller
// call. uploads_ and dir_ give each test its own upload endpoint and home directory.
class PricewellCommand : public ::testing::Test {
 protected:
  PricewellCommand() {
    fake_.add_account({.api_key = kGoodKey, .tokens = 100});
    fake_.set_response("/topseller", Json::parse(R"({"sellerIdList": ["A1SELLER", "A2SELLER"]})"));
    fake_.set_cost("/topseller", 50);
    fake_.set_response("/product", Json::parse(R"({"products": [{"asin": "B01", "title": "集线器"}]})"));
    fake_.start();
  }

  // Starts from the current environment, drops variables that could change credentials, accounts,
  // reserves, uploads or proxies, and points home, output directory and base URL into the test.
  // Entries in extra are applied last, so a test can override any of them.
  corvix::support::ProcessResult corvix(std::vector<std::string> args, corvix::support::Environment extra = {}) {
    corvix::support::Environment env = corvix::support::current_environment();
    for (const char* name :
         {"CORVIX_JWT", "CORVIX_SESSION_ID", "CORVIX_PRICEWELL_ACCOUNTS_FILE", "CORVIX_PRICEWELL_RESERVE_TOKENS",
          "CORVIX_FILE_UPLOAD_ENDPOINT", "https_proxy", "http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      env.erase(name);
    env["HOME"] = dir_.path().string();
    env["CORVIX_PRICEWELL_OUTPUT_DIR"] = (dir_ / "jobs").string();
    env["CORVIX_PRICEWELL_BASE_URL"] = fake_.base_url();
    // The first key is unknown to the API: every job rotates past it.
    env["CORVIX_PRICEWELL_API_KEYS"] = kRevokedKey + "," + kGoodKey;
    // Applied after the defaults, so a test's value replaces a default of the same name.
    for (const auto& [k, v] : extra) env[k] = v;
    args.insert(args.begin(), "pricewell");
    return corvix::testing::run_corvix(args, {.env = env});
  }

  corvix::testing::NoProxy no_proxy_;
  corvix::testing::FakePricewellApi fake_;
  corvix::testing::UploadServer uploads_;
  corvix::testing::TempDir dir_;
};

TEST_F(PricewellCommand, ScenariosAreListed) {
  // The scenario list is a JSON array with product first; the plain form prints each name,
  // description and required parameters.
  const auto json = corvix({"scenarios", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json list = Json::parse(json.out);
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list[0]["name"], "product");
  const auto plain = corvix({"scenarios"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_NE(plain.out.find("product：按 ASIN 或商品编码查询商品详情、价格与排名\n  必填其一：asin, asins, code, codes"),
            std::string::npos)
      << plain.out;
}

TEST_F(PricewellCommand, RunRotatesExportsAndUploads) {
  // --upload with the endpoint and JWT set sends the export to the upload server.
  const auto r = corvix({"run", "top-seller", "--job-id", "J1", "--site", "us", "--upload", "--json"},
                        {{"CORVIX_FILE_UPLOAD_ENDPOINT", uploads_.url("/v1/file/upload")}, {"CORVIX_JWT", "J"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json result = Json::parse(r.out);
  EXPECT_EQ(result["job_id"], "J1");
  EXPECT_EQ(result["site"], "US");
  EXPECT_EQ(result["data"], Json::parse(R"(["A1SELLER", "A2SELLER"])"));
  // The export url is the one the upload server replied with.
  EXPECT_EQ(result["export"]["url"], "https://files.example.com/f/1");
  EXPECT_EQ(result["warnings"], Json::array());
  // account_id 2 shows the first configured key was passed over and the second one used.
  EXPECT_EQ(Json::parse(read_file(result["params_path"].get<std::string>()))["account"]["account_id"], 2);
  // The JWT reaches the file service as a Bearer token.
  EXPECT_EQ(uploads_.requests().at(0).header("Authorization"), "Bearer J");
  // What the command printed is what the job stored.
  EXPECT_EQ(Json::parse(read_file(result["result_path"].get<std::string>())), result);

  // job-status returns exactly what run printed.
  const auto status = corvix({"job-status", "J1", "--json"});
  EXPECT_EQ(Json::parse(status.out), result);
}

TEST_F(PricewellCommand, RunTakesTextAndJsonParametersAndPrintsASummary) {
  // --param stores its value as text, while --param-json parses it, so offers is the number 20.
  // --format json names the export J2.json.
  const auto r = corvix({"run", "product", "--job-id", "J2", "--param", "asin=0123456789", "--param-json", "offers=20",
                         "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The printed paths are canonical, so the expected root is built from the canonical temporary
  // directory.
  const std::string root = (std::filesystem::canonical(dir_.path()) / "jobs/J2").string();
  EXPECT_EQ(r.out, "任务 J2：场景 product，站点 US，1 行\n导出文件：" + root + "/J2.json\n任务目录：" + root + "\n");
  const Json params = Json::parse(read_file(root + "/params.json"));
  EXPECT_EQ(params["request"]["params"], Json::parse(R"({"asin": "0123456789", "offers": 20})"));
  EXPECT_EQ(params["estimated_tokens"], 7);
}

TEST_F(PricewellCommand, RefusalsAreCodedErrorsOrUsageErrors) {
  // An unsupported export format is a coded config error with exit 1, not a usage error.
  const auto format = corvix({"run", "top-seller", "--format", "csv", "--json"});
  EXPECT_EQ(format.exit_code, 1);
  EXPECT_EQ(Json::parse(format.out)["error"]["code"], "PRICEWELL_CONFIG_ERROR");

  // 100 tokens, 50 a call: the third job finds the quota short.
  ASSERT_EQ(corvix({"run", "top-seller"}).exit_code, 0);
  ASSERT_EQ(corvix({"run", "top-seller"}).exit_code, 0);
  const auto quota = corvix({"run", "top-seller", "--json"});
  EXPECT_EQ(quota.exit_code, 1);
  const Json error = Json::parse(quota.out)["error"];
  EXPECT_EQ(error["code"], "PRICEWELL_QUOTA_INSUFFICIENT");
  // Two 50-token runs leave 0 of the 100 tokens; the refusal gives the balance and a 60 s retry
  // time.
  EXPECT_EQ(error["tokens_left"], 0);
  EXPECT_EQ(error["retry_after_seconds"], 60);
  const auto plain = corvix({"run", "top-seller"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err.rfind("PRICEWELL_QUOTA_INSUFFICIENT: Pricewell 当前可用额度不足", 0), 0u) << plain.err;

  // A --param without '=', or a --param-json value that is not JSON, is a usage error, exit code
  // 2.
  EXPECT_EQ(corvix({"run", "top-seller", "--param", "novalue"}).exit_code, 2);
  EXPECT_EQ(corvix({"run", "top-seller", "--param-json", "a={"}).exit_code, 2);
  EXPECT_EQ(corvix({"run"}).exit_code, 2);
}

// An id no job directory can take (a link, a file of the operator's, more
// than a file name holds) is the product-data refusal, before the API is
// asked, and nothing is written through a link.
TEST_F(PricewellCommand, AJobIdThatCannotNameAJobDirectoryIsAConfigError) {
  // linked is a symbolic link to etc, plain is a regular file, and the third id is 300 characters
  // long. Each is refused with a config error.
  std::filesystem::create_directories(dir_ / "etc");
  std::filesystem::create_directories(dir_ / "jobs");
  std::filesystem::create_symlink(dir_ / "etc", dir_ / "jobs/linked");
  corvix::testing::write_file(dir_ / "jobs/plain", "x");
  for (const std::string& id : std::vector<std::string>{"linked", "plain", std::string(300, 'j')}) {
    const auto r = corvix({"run", "top-seller", "--job-id", id, "--json"});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(Json::parse(r.out)["error"]["code"], "PRICEWELL_CONFIG_ERROR") << id << ": " << r.out;
  }
  // No request reached the fake API and nothing was written into etc through the link.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(corvix::testing::names_in(dir_ / "etc").empty());
}

// Job files hold only UTF-8: a job id or parameter of other bytes is refused
// before the API is asked, and the refusal, as JSON or for people, shows
// them escaped.
TEST_F(PricewellCommand, ArgumentsThatAreNotUtf8AreRefusedBeforeAnyRequest) {
  // The byte 0xff is not UTF-8, placed in turn in the job id, a parameter value and a parameter
  // name.
  const std::vector<std::vector<std::string>> runs = {
      {"run", "top-seller", "--job-id", "J\xff"},
      {"run", "top-seller", "--job-id", "J2", "--param", "asin=B0\xff"},
      {"run", "top-seller", "--job-id", "J3", "--param", "as\xffin=B01"},
  };
  for (auto args : runs) {
    SCOPED_TRACE(args.back());
    args.push_back("--json");
    const auto json = corvix(args);
    EXPECT_EQ(json.exit_code, 1) << json.out << json.err;
    const Json error = Json::parse(json.out)["error"];
    EXPECT_EQ(error["code"], "PRICEWELL_CONFIG_ERROR");
    // The refusal message shows the byte as the four characters \xff, not as the raw byte.
    EXPECT_NE(error["message"].get<std::string>().find("\\xff"), std::string::npos) << error;
  }
  const auto plain = corvix(runs[0]);
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_NE(plain.err.find("任务编号不是有效的 UTF-8 文本：J\\xff"), std::string::npos) << plain.err;
  EXPECT_TRUE(fake_.requests().empty());
  // Refusal comes before the jobs directory is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "jobs"));
  // job-status escapes the id the same way in its not-found message.
  const auto status = corvix({"job-status", "J\xff", "--json"});
  EXPECT_EQ(Json::parse(status.out)["error"]["message"], "任务不存在：J\\xff");
}

// The configured keys and the caller's JWT, echoed by the API and the file
// service, are neither printed nor stored.
TEST_F(PricewellCommand, EchoedKeysAndCredentialsAreNeitherPrintedNorStored) {
  const std::string jwt = "caller-jwt-0123456789";
  // The API reply echoes both keys and the JWT, and embeds the good key inside a data value.
  fake_.set_response("/topseller", Json{{"sellerIdList", {"A1", "id_" + kGoodKey + "_2"}},
                                        {"echo", kRevokedKey + " " + kGoodKey + " " + jwt}});
  // The upload reply's URL carries the JWT as a query value.
  uploads_.script({corvix::testing::ScriptedReply{
      .body = R"({"code": 0, "data": {"url": "https://files.example.com/f/1?by=)" + jwt + "\"}}"}});
  const auto r = corvix({"run", "top-seller", "--job-id", "J9", "--upload", "--json"},
                        {{"CORVIX_FILE_UPLOAD_ENDPOINT", uploads_.url("/v1/file/upload")}, {"CORVIX_JWT", jwt}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json result = Json::parse(r.out);
  // stdout and the three stored files are joined so one search per secret covers all of them.
  std::string written = r.out;
  for (const char* file : {"params_path", "raw_path", "result_path"})
    written += read_file(result[file].get<std::string>());
  for (const std::string& secret : std::vector<std::string>{kRevokedKey, kGoodKey, jwt})
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  // Each secret is replaced by ***, also where it is part of a longer string.
  EXPECT_EQ(Json::parse(read_file(result["raw_path"].get<std::string>()))["response"]["echo"], "*** *** ***");
  EXPECT_EQ(result["export"]["url"], "https://files.example.com/f/1?by=***");
  EXPECT_EQ(result["data"][1], "id_***_2");
}

TEST_F(PricewellCommand, TokenStatusOfTheFirstUsableAccount) {
  // The revoked key has no account, so account 2 is the first usable one.
  const auto json = corvix({"token-status", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json status = Json::parse(json.out);
  EXPECT_EQ(status["account"], Json::parse(R"({"account_id": 2, "label": null})"));
  EXPECT_EQ(status["quota"]["tokensLeft"], 100);
  EXPECT_EQ(status["raw"]["refillRate"], 5);
  const auto plain = corvix({"token-status"});
  EXPECT_EQ(plain.out, "账号 2：剩余令牌 100，60.0 秒后补充 5 个\n");
  // An empty key list leaves no account, which is a config error.
  const auto none = corvix({"token-status", "--json"}, {{"CORVIX_PRICEWELL_API_KEYS", ""}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(Json::parse(none.out)["error"]["code"], "PRICEWELL_CONFIG_ERROR");
}

TEST_F(PricewellCommand, CtrlCDuringTheRefillWaitStopsTheJobWithoutFiles) {
  // 30 tokens is less than the 50 a topseller call costs. The process is spawned directly, not
  // through run_corvix, so the test can signal it while it runs.
  fake_.add_account({.api_key = "key-poor", .tokens = 30});
  corvix::support::Environment env = corvix::support::current_environment();
  env["HOME"] = dir_.path().string();
  env["CORVIX_PRICEWELL_OUTPUT_DIR"] = (dir_ / "jobs").string();
  env["CORVIX_PRICEWELL_BASE_URL"] = fake_.base_url();
  env["CORVIX_PRICEWELL_API_KEYS"] = "key-poor";
  env.erase("CORVIX_PRICEWELL_ACCOUNTS_FILE");
  const pid_t pid = corvix::testing::spawn_program(
      {.argv = {CORVIX_BINARY, "pricewell", "run", "top-seller", "--job-id", "J1", "--wait"}, .env = env});
  // The balance was read and found short: the job now sleeps 61 s.
  for (int i = 0; i < 1000 && fake_.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Exactly one request, the balance read, before the job starts waiting for a refill.
  ASSERT_EQ(fake_.requests().size(), 1u);
  // A short pause so the process is inside its wait when SIGINT arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(pid, SIGINT);
  const auto status = corvix::testing::wait_for_exit(pid, std::chrono::seconds(10));
  // If the job does not exit within 10 s it is killed and reaped, so no child outlives the test,
  // and the ASSERT below then fails.
  if (!status) {
    ::kill(pid, SIGKILL);
    corvix::testing::wait_for_exit(pid, std::chrono::seconds(5));
  }
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  // 130 is 128 plus SIGINT's number 2, the usual exit status for a run stopped by Ctrl-C.
  EXPECT_EQ(WEXITSTATUS(*status), 130);
  // The interrupted job leaves no files in its directory and makes no further request.
  EXPECT_TRUE(corvix::testing::names_in(dir_ / "jobs/J1").empty());
  EXPECT_EQ(fake_.requests().size(), 1u);
}

}  // namespace
