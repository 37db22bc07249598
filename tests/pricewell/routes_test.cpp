// The product-data routes on a real loopback server, with the fake of the
// product-data API and the file-service stand-in: the scenario list, the
// statuses of runs, the caller's credentials and quota, and a client that
// leaves mid-run.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "corvix/mcp/instrumentation.h"
#include "corvix/pricewell/api/scenarios.h"
#include "routes_fixture.h"

namespace corvix::api::routers::pricewell::testing {
namespace {

using namespace std::chrono_literals;

const Json PRODUCT_RUN = Json{{"scenario", "product"}, {"params", {{"asin", "B1000000000"}}}, {"job_id", "J1"}};

TEST_F(RoutesTest, ListsTheScenariosToAnybody) {
  const RawResponse answer = scenarios();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body_of(answer), (Json{{"success", true},
                                   {"data", corvix::pricewell::api::scenarios::list_scenarios()},
                                   {"error", nullptr}}));
}

TEST_F(RoutesTest, AListThatCannotBeReadIs502) {
  set("CORVIX_PRICEWELL_RESERVE_TOKENS", "-1");
  const RawResponse answer = scenarios();
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(body_of(answer), (Json{{"success", false},
                                   {"data", nullptr},
                                   {"error", {{"code", "PricewellConfigError"}, {"message", SCENARIO_LIST_FAILED}}}}));
}

TEST_F(RoutesTest, ASuccessfulRunAnswers200WithTheWholeResult) {
  const RawResponse answer = run(PRODUCT_RUN);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("retry-after"), std::nullopt);
  const Json body = body_of(answer);
  EXPECT_EQ(body.at("success"), true);
  EXPECT_EQ(body.at("error"), nullptr);
  EXPECT_EQ(body.at("data").at("job_id"), "J1");
  EXPECT_EQ(body.at("data").at("row_count"), 60);
  EXPECT_EQ(body.at("data").at("data").size(), 60u);  // the HTTP API gets every row
  EXPECT_FALSE(body.at("data").contains("data_truncated"));
  // Under the configured output directory, and the stored result says the same.
  EXPECT_EQ(body.at("data").at("root_dir"), fs::canonical(dir.path() / "jobs").string() + "/J1");
  EXPECT_EQ(corvix::support::read_json_file(body.at("data").at("result_path").get<std::string>()), body.at("data"));
}

// The status of a failed run comes from its error code; the envelope is the
// tool's, unchanged.
TEST_F(RoutesTest, AFailedRunAnswersTheStatusOfItsCode) {
  const struct {
    const char* what;
    std::function<void(RoutesTest&)> arrange;
    Json body;
    int status;
    std::string code;
    std::optional<std::string> retry_after;
  } cases[] = {
      {"unknown key", [](RoutesTest& t) { t.set("CORVIX_PRICEWELL_API_KEYS", "key-unknown"); }, PRODUCT_RUN, 401,
       "PRICEWELL_AUTH_ERROR", std::nullopt},
      {"forbidden account", [](RoutesTest& t) { t.set("CORVIX_PRICEWELL_API_KEYS", "key-forbidden"); }, PRODUCT_RUN,
       403, "PRICEWELL_FORBIDDEN", std::nullopt},
      {"rate limited for 30 s",
       [](RoutesTest& t) { t.fake.fail("key-good", {.status = 429, .headers = {{"Retry-After", "30"}}}); }, PRODUCT_RUN,
       429, "PRICEWELL_RATE_LIMITED", "30"},
      {"rate limited, no retry time", [](RoutesTest& t) { t.fake.fail("key-good", {.status = 429}); }, PRODUCT_RUN, 429,
       "PRICEWELL_RATE_LIMITED", std::nullopt},
      {"quota insufficient for 30 s",
       [](RoutesTest& t) { t.fake.fail("key-good", {.status = 402, .headers = {{"Retry-After", "30"}}}); },
       PRODUCT_RUN, 429, "PRICEWELL_QUOTA_INSUFFICIENT", "30"},
      {"unknown scenario", [](RoutesTest&) {}, Json{{"scenario", "no-such-thing"}}, 200, "PRICEWELL_CONFIG_ERROR",
       std::nullopt},
      {"server error", [](RoutesTest& t) { t.fake.fail("key-good", {.status = 500, .times = 3}); }, PRODUCT_RUN, 200,
       "PRICEWELL_SERVER_ERROR", std::nullopt},
  };
  for (const auto& c : cases) {
    c.arrange(*this);
    // A remote caller cannot name a job again: each case starts afresh.
    fs::remove_all(dir.path() / "jobs" / "J1");
    const RawResponse answer = run(c.body);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    const Json body = body_of(answer);
    EXPECT_EQ(body.at("success"), false) << c.what;
    EXPECT_EQ(body.at("data"), nullptr) << c.what;
    EXPECT_EQ(body.at("error").at("code"), c.code) << c.what;
    EXPECT_EQ(answer.header("retry-after"), c.retry_after) << c.what;
    set("CORVIX_PRICEWELL_API_KEYS", "key-good");
  }
}

TEST_F(RoutesTest, ARunThatRaisesIs502WithASafeMessage) {
  // The job directory cannot be made: its base is a file.
  corvix::testing::write_file(dir.path() / "not-a-dir", "x");
  set("CORVIX_PRICEWELL_OUTPUT_DIR", (dir.path() / "not-a-dir" / "jobs").string());
  const RawResponse answer = run(PRODUCT_RUN);
  EXPECT_EQ(answer.status, 502);
  const Json body = body_of(answer);
  EXPECT_EQ(body.at("error").at("message"), "服务处理失败，请稍后重试");
  EXPECT_EQ(body.at("error").at("code"), "filesystem_error");
  EXPECT_EQ(answer.body.find("not-a-dir"), std::string::npos);

  // The next run is an ordinary one.
  set("CORVIX_PRICEWELL_OUTPUT_DIR", (dir.path() / "jobs").string());
  EXPECT_EQ(run(PRODUCT_RUN).status, 200);
}

TEST_F(RoutesTest, TheBodyIsCheckedAndNamesNoOutputDirectory) {
  Json elsewhere = PRODUCT_RUN;
  elsewhere["output_dir"] = (dir.path() / "elsewhere").string();
  const RawResponse refused = run(elsewhere);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(body_of(refused).at("detail")[0].at("loc"), Json::array({"body", "output_dir"}));
  EXPECT_EQ(run(Json{{"scenario", "product"}, {"force", "yes"}}).status, 422);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RoutesTest, AnUnauthenticatedRunIsRefusedBeforeTheQuota) {
  const RawResponse refused = run(PRODUCT_RUN, std::nullopt);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(run(PRODUCT_RUN, token() + "x").status, 401);
  EXPECT_EQ(quota_files(), Json::array());
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "jobs"));
}

TEST_F(RoutesTest, TheRunUploadsWithTheCallersCredentials) {
  Json upload = PRODUCT_RUN;
  upload["upload_export"] = true;
  const std::string caller = token();
  const RawResponse answer = run(upload, caller);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(body_of(answer).at("data").at("export").at("url"), "https://files.example.com/f/1");
  const auto requests = uploads.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + caller);
}

class SharedQuotaTest : public RoutesTest {
 protected:
  SharedQuotaTest() : RoutesTest(2) {}
};

TEST_F(SharedQuotaTest, ARestRunAndAnMcpCallDrawOnOneDailyQuota) {
  // Each run a new job: a remote caller cannot name one again.
  Json product_run = PRODUCT_RUN;
  product_run.erase("job_id");
  const auto succeeds = [](const RawResponse& answer) {
    return answer.status == 200 && body_of(answer).at("success") == true;
  };
  EXPECT_TRUE(succeeds(run(product_run)));
  auto client = mcp_client();
  const Json over_mcp = client.call_tool("pricewell_run", Json{{"scenario", "product"}, {"params", {{"asin", "B1"}}}});
  EXPECT_EQ(over_mcp.at("structuredContent").at("success"), true);
  // An MCP client gets the first rows only; the export holds them all.
  EXPECT_EQ(over_mcp.at("structuredContent").at("data").at("data").size(), corvix::mcp::tools::pricewell::MCP_PREVIEW_ROWS);
  EXPECT_EQ(over_mcp.at("structuredContent").at("data").at("data_truncated"), true);

  const RawResponse used_up = run(product_run);
  EXPECT_EQ(used_up.status, 429);
  EXPECT_EQ(body_of(used_up).at("error").at("code"), "PRICEWELL_QUOTA_INSUFFICIENT");
  const int retry = std::stoi(used_up.header("retry-after").value_or("-1"));
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 86400);
  EXPECT_EQ(client.call_tool("pricewell_run", Json{{"scenario", "product"}}).at("structuredContent").at("error").at("code"),
            "PRICEWELL_QUOTA_INSUFFICIENT");
  // Another user is not affected.
  EXPECT_TRUE(succeeds(run(product_run, token("bob@example.com"))));
  // A failed run gives its count back.
  EXPECT_EQ(run(Json{{"scenario", "no-such-thing"}}, token("bob@example.com")).status, 200);
  EXPECT_TRUE(succeeds(run(product_run, token("bob@example.com"))));
}

// A remote caller's job id reaches neither the server's own folders (the
// quota counters' ".quota") nor another caller's job, and one too long for
// the job's files is refused before the API is asked: over REST and over MCP
// alike.
TEST_F(RoutesTest, JobIdsThatWouldMisplaceAJobAreRefusedBeforeAnyRequest) {
  corvix::testing::write_file(dir.path() / "jobs/weekly-report/result.json", R"({"job_id": "weekly-report"})");
  // Its export, "<id>.xlsx", would be 257 bytes: more than a file name holds.
  const std::string too_long(252, 'j');
  auto client = mcp_client();
  for (const std::string& id : std::vector<std::string>{".quota", ".hidden", "weekly-report", too_long}) {
    Json body = PRODUCT_RUN;
    body["job_id"] = id;
    const RawResponse answer = run(body);
    EXPECT_EQ(answer.status, 200) << id;
    EXPECT_EQ(body_of(answer).at("error").at("code"), "PRICEWELL_CONFIG_ERROR") << id << ": " << answer.body;
    const Json over_mcp = client.call_tool("pricewell_run", body);
    EXPECT_EQ(over_mcp.at("structuredContent").at("error").at("code"), "PRICEWELL_CONFIG_ERROR") << id;
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(corvix::testing::names_in(dir.path() / "jobs/weekly-report"), std::vector<std::string>{"result.json"});
  EXPECT_FALSE(fs::exists(dir.path() / "jobs/.quota/params.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "jobs/.hidden"));
  EXPECT_FALSE(fs::exists(dir.path() / "jobs" / too_long));
}

TEST_F(RoutesTest, McpCallersCannotNameCredentialsOrAnOutputDirectory) {
  auto client = mcp_client();
  for (const char* name : {"jwt", "session_id", "output_dir"}) {
    Json arguments = Json{{"scenario", "product"}, {"params", {{"asin", "B1"}}}};
    arguments[name] = "x";
    const Json refused = client.call_tool("pricewell_run", arguments);
    EXPECT_EQ(refused.at("isError"), true) << name;
    EXPECT_NE(refused.at("content")[0].at("text").get<std::string>().find(name), std::string::npos) << name;
  }
  EXPECT_FALSE(fs::exists(fs::path("x")));
  EXPECT_TRUE(fake.requests().empty());
}

// Each run sees the API-mode flag of its own request only: a REST run and an
// MCP call at the same time get the whole result and the preview.
TEST_F(RoutesTest, RunsAtTheSameTimeKeepTheirOwnMode) {
  fake.fail("key-good", {.status = 200, .body = products(60).dump(), .path = "/product", .delay = 150ms});
  std::optional<RawResponse> rest;
  std::thread rest_thread([&] { rest = run(PRODUCT_RUN); });
  auto client = mcp_client("carl@example.com");
  const Json over_mcp = client.call_tool("pricewell_run", Json{{"scenario", "product"}, {"params", {{"asin", "B1"}}}});
  rest_thread.join();
  ASSERT_EQ(rest->status, 200) << rest->body;
  EXPECT_EQ(body_of(*rest).at("data").at("data").size(), 60u);
  EXPECT_EQ(over_mcp.at("structuredContent").at("data").at("data_truncated"), true);
}

TEST_F(RoutesTest, AClientThatLeavesMidRunCancelsIt) {
  fake.fail("key-good", {.status = 200, .path = "/product", .delay = 300ms});
  const int fd = corvix::testing::connect_loopback(served->port());
  const std::string request = corvix::testing::http_request(
      "POST", "/api/v1/pricewell/run", {"Content-Type: application/json", "Authorization: Bearer " + token()},
      Json{{"scenario", "product"}, {"params", {{"asin", "B1000000000"}}}, {"site", "GB"}}.dump());
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const auto product_requested = [&] {
    for (const auto& seen : fake.requests())
      if (seen.path == "/product") return true;
    return false;
  };
  for (int i = 0; i < 1000 && !product_requested(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(product_requested());
  // Leaving is a reset; a client that only ends its input still waits.
  linger hard{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);

  const auto cancelled_runs = [] {
    for (const Json& record : corvix::mcp::instrumentation::telemetry_snapshot())
      if (record.at("module") == "pricewell" && record.at("dimensions").at("site") == "GB")
        return record.at("cancelled").get<int>();
    return 0;
  };
  for (int i = 0; i < 1000 && cancelled_runs() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(cancelled_runs(), 1);
  // The aborted run keeps its count; the server goes on.
  EXPECT_EQ(quota_files().at(0).at("used"), 1);
  EXPECT_EQ(run(PRODUCT_RUN).status, 200);
}

}  // namespace
}  // namespace corvix::api::routers::pricewell::testing
