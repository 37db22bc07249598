// `corvix mcp serve`, `corvix mcp stdio` and `corvix serve` as a user and a
// client run them: the real binary as a child process, stopped by signals,
// driven by raw HTTP and by the official TypeScript SDK client (Node).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvix/api/deps.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/process.h"
#include "testing/fixtures.h"
#include "testing/loopback_server.h"
#include "testing/pricewell_fake.h"
#include "testing_mcp/mcp_fixtures.h"
#include "serve_process.h"

extern char** environ;

namespace corvix::testing {
namespace {

namespace fs = std::filesystem;
using corvix::support::Json;
using namespace std::chrono_literals;

TEST(McpServe, ServesTheProjectToolsAndStopsCleanlyOnSignals) {
  for (const int signal : {SIGINT, SIGTERM}) {
    ServeProcess serve({}, {"CORVIX_MCP_API_KEY=fixed-key"});
    McpHttpClient client(serve.port(), {"Authorization: Bearer fixed-key"});
    client.initialize();
    EXPECT_EQ(client.tool_names(),
              (std::vector<std::string>{"app_git_check", "app_contract_validate", "app_migrate_status", "pricewell_run"}));
    EXPECT_EQ(client.call_tool("app_git_check").at("structuredContent").at("ready"), true);
    McpHttpClient stranger(serve.port(), {"Authorization: Bearer wrong"});
    EXPECT_EQ(stranger.post(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}).status, 401);
    EXPECT_EQ(serve.stop_with(signal), 0);
  }
}

// `corvix serve`: the web API beside the MCP endpoint, each with its own
// admission: a signed-in user for runs, an API key for MCP.
TEST(Serve, ServesTheApiBesideTheGuardedMcpEndpoint) {
  TempDir jobs;
  ServeProcess serve({}, {"CORVIX_MCP_API_KEY=fixed-key", "CORVIX_JWT_SECRET=serve-test-secret",
                          "CORVIX_PRICEWELL_OUTPUT_DIR=" + jobs.path().string()},
                     {"serve"});
  const RawResponse list = raw_exchange(serve.port(), http_request("GET", "/api/v1/pricewell/scenarios"));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(corvix::support::parse_json_text(list.body).at("success"), true);
  for (const std::vector<std::string>& headers : {std::vector<std::string>{"Content-Type: application/json"},
                                                  {"Content-Type: application/json", "Authorization: Bearer fixed-key"}}) {
    EXPECT_EQ(raw_exchange(serve.port(), http_request("POST", "/api/v1/pricewell/run", headers, R"({"scenario": "product"})"))
                  .status,
              401);
  }

  McpHttpClient client(serve.port(), {"Authorization: Bearer fixed-key"});
  client.initialize();
  EXPECT_EQ(client.tool_names().back(), "pricewell_run");
  McpHttpClient stranger(serve.port(), {});
  EXPECT_EQ(stranger.post(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}).status, 401);
  EXPECT_EQ(raw_exchange(serve.port(), http_request("GET", "/elsewhere")).status, 404);
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

// A signed-in caller's runs through `corvix serve`: the job lands under the
// configured output directory, the daily quota answers 429 with its retry
// time once used up, and a body naming another directory is refused.
TEST(Serve, RunsScenariosForSignedInCallersUnderTheirDailyQuota) {
  NoProxy no_proxy;
  TempDir jobs;
  FakePricewellApi api;
  api.add_account({.api_key = "key-good", .tokens = 1000, .capacity = 1000});
  api.set_response("/product", Json{{"products", Json::array({Json{{"asin", "B000000001"}, {"title", "x"}}})}});
  api.start();
  constexpr const char* SECRET = "serve-test-secret-0123456789abcdef";
  ServeProcess serve({}, {std::string("CORVIX_JWT_SECRET=") + SECRET, "CORVIX_PRICEWELL_BASE_URL=" + api.base_url(),
                          "CORVIX_PRICEWELL_API_KEYS=key-good", "CORVIX_PRICEWELL_ACCOUNTS_FILE=",
                          "CORVIX_PRICEWELL_OUTPUT_DIR=" + jobs.path().string(), "CORVIX_PRICEWELL_DAILY_RUN_LIMIT=1"},
                     {"serve"});
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto token = [&](const std::string& secret) {
    const Json claims{{"email", "ann@example.com"},
                      {"exp", std::chrono::duration_cast<std::chrono::seconds>(now).count() + 600}};
    return corvix::api::deps::encode_hs256_jwt(claims, secret);
  };
  const auto run = [&](const Json& body, const std::string& bearer) {
    return raw_exchange(serve.port(), http_request("POST", "/api/v1/pricewell/run",
                                                   {"Content-Type: application/json", "Authorization: Bearer " + bearer},
                                                   body.dump()));
  };
  const Json product{{"scenario", "product"}, {"params", {{"asin", "B000000001"}}}, {"job_id", "J1"}};

  EXPECT_EQ(run(product, token("another-secret")).status, 401);
  Json elsewhere = product;
  elsewhere["output_dir"] = (jobs.path() / "elsewhere").string();
  EXPECT_EQ(run(elsewhere, token(SECRET)).status, 422);

  const RawResponse done = run(product, token(SECRET));
  ASSERT_EQ(done.status, 200) << done.body;
  const Json result = corvix::support::parse_json_text(done.body).at("data");
  EXPECT_EQ(result.at("root_dir"), (fs::canonical(jobs.path()) / "J1").string());
  EXPECT_TRUE(fs::is_regular_file(jobs.path() / "J1" / "result.json"));
  EXPECT_FALSE(fs::exists(jobs.path() / "elsewhere"));

  Json again = product;
  again["job_id"] = "J2";
  const RawResponse refused = run(again, token(SECRET));
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(corvix::support::parse_json_text(refused.body).at("error").at("code"), "PRICEWELL_QUOTA_INSUFFICIENT");
  const int retry = std::stoi(refused.header("retry-after").value_or("-1"));
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 86400);
  EXPECT_FALSE(fs::exists(jobs.path() / "J2"));
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

TEST(McpStdio, AnswersEachLineAndEndsWithItsInput) {
  TempDir home;
  const std::string input =
      R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-03-26"}})"
      "\n"
      R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})"
      "\n";
  auto env = support::current_environment();
  env["CORVIX_SESSION_FILE"] = (home.path() / "session.json").string();
  env.erase("CORVIX_SESSION_ID");
  const auto result = support::run_process({.argv = {CORVIX_BINARY, "mcp", "stdio"}, .env = env, .input = input,
                                            .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<Json> answers;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(corvix::support::parse_json_text(line));
  ASSERT_EQ(answers.size(), 2u);
  // Answers may come in any order; each carries its id.
  for (const Json& answer : answers) {
    if (answer.at("id") == 1) {
      EXPECT_EQ(answer.at("result").at("protocolVersion"), "2025-03-26");
    } else {
      // Nobody is logged in: only the base tools, none of which this server has.
      EXPECT_EQ(answer.at("result").at("tools"), Json::array());
    }
  }
}

// The client of the tests: connects over the transport named by argv[2],
// lists the tools, calls app_git_check and app_contract_validate, prints
// one JSON line.
constexpr const char* SDK_CLIENT = R"JS(
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [mode, target, key] = process.argv.slice(2);
const transport = mode === 'http'
  ? new StreamableHTTPClientTransport(new URL(target), { requestInit: { headers: { Authorization: `Bearer ${key}` } } })
  : new StdioClientTransport({ command: target, args: ['mcp', 'stdio'], env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'corvix-test', version: '1.0.0' });
await client.connect(transport);
const tools = (await client.listTools()).tools.map((tool) => tool.name);
const call = await client.callTool({ name: 'app_git_check', arguments: {} });
const refused = await client.callTool({ name: 'app_contract_validate', arguments: {} });
console.log(JSON.stringify({ server: client.getServerVersion(), tools, call, refused }));
await client.close();
)JS";

class SdkClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sdk = fs::path(MCP_SDK_DIR) / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json";
    // ctest runs these tests at once: one installs, the others wait.
    fs::create_directories(MCP_SDK_DIR);
    const int lock = ::open((fs::path(MCP_SDK_DIR) / ".install.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ::flock(lock, LOCK_EX);
    struct Unlock {
      int fd;
      ~Unlock() { ::close(fd); }
    } unlock{lock};
    if (!fs::exists(sdk)) {
      const auto ping = support::run_process({.argv = {"npm", "ping"}, .timeout = std::chrono::seconds(60)});
      if (ping.exit_code != 0) GTEST_SKIP() << "npm cannot reach the registry, so the MCP SDK cannot be installed: " << ping.err;
      const auto install = support::run_process(
          {.argv = {"npm", "install", "--prefix", MCP_SDK_DIR, "--no-audit", "--no-fund", "--loglevel=error",
                    "@modelcontextprotocol/sdk@1"},
           .timeout = std::chrono::seconds(300)});
      ASSERT_EQ(install.exit_code, 0) << install.err;
    }
    std::ofstream(fs::path(MCP_SDK_DIR) / ("sdk_client_" + std::to_string(::getpid()) + ".mjs")) << SDK_CLIENT;
  }

  Json run_client(std::vector<std::string> args, support::Environment extra = {}) {
    args.insert(args.begin(), {"node", (fs::path(MCP_SDK_DIR) / ("sdk_client_" + std::to_string(::getpid()) + ".mjs")).string()});
    auto env = support::current_environment();
    for (const auto& [name, value] : extra) env[name] = value;
    const auto result = support::run_process({.argv = args, .env = env, .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return corvix::support::parse_json_text(result.out);
  }

  void expect_policy_applied(const Json& seen) {
    EXPECT_EQ(seen.at("server").at("name"), "corvix");
    EXPECT_EQ(seen.at("tools"), Json::array({"app_git_check"}));
    EXPECT_EQ(seen.at("call").at("structuredContent").at("ready"), true);
    EXPECT_EQ(seen.at("refused").at("isError"), true);
    EXPECT_EQ(seen.at("refused").at("content")[0].at("text"),
              "无权限调用工具 app_contract_validate：当前账号的角色未开通该工具，请联系管理员配置 MCP 工具权限");
  }
};

TEST_F(SdkClient, ConnectsOverStreamableHttpWithTheKeyInAuthorization) {
  FakeBackend verifier;
  verifier.reply(401, "{}");
  verifier.reply_for_key("user-key", 200, R"({"valid": true, "user_id": "u1", "allowed_tools": ["app_git_check"]})");
  NoProxy no_proxy;
  ServeProcess serve({"--auth-verify-url", verifier.url("/v1/mcp/verify-key")}, {});
  expect_policy_applied(run_client({"http", serve.url(), "user-key"}));
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

TEST_F(SdkClient, ConnectsOverStdioUnderTheLocalLogin) {
  FakeBackend back_end;
  back_end.reply(200, R"({"success": true, "allowed_tools": ["app_git_check"]})");
  TempDir home;
  expect_policy_applied(run_client({"stdio", CORVIX_BINARY}, {{"CORVIX_SESSION_ID", "s-1"},
                                                               {"CORVIX_MARLO_URL", back_end.url("")},
                                                               {"CORVIX_SESSION_FILE", (home.path() / "session.json").string()},
                                                               {"NO_PROXY", "127.0.0.1"}}));
  EXPECT_EQ(back_end.last_headers().at("x-session-id"), "s-1");
}

}  // namespace
}  // namespace corvix::testing
