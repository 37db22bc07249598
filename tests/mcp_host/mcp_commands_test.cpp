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

#include <algorithm>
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

// Each signal gets its own fresh server process, so both SIGINT and SIGTERM are checked from a
// live, initialized server and each must end with exit code 0.
TEST(McpServe, ServesTheProjectToolsAndStopsCleanlyOnSignals) {
  for (const int signal : {SIGINT, SIGTERM}) {
    // With CORVIX_MCP_API_KEY set, only a caller sending that exact value as a Bearer token is
    // admitted; every other key is refused.
    ServeProcess serve({}, {"CORVIX_MCP_API_KEY=fixed-key"});
    McpHttpClient client(serve.port(), {"Authorization: Bearer fixed-key"});
    client.initialize();
    // The list is compared as a whole, order included, so the server changing the order of its
    // tools, or adding or dropping one, fails this check.
    EXPECT_EQ(client.tool_names(),
              (std::vector<std::string>{"app_git_check", "app_contract_validate", "app_migrate_status", "pricewell_run"}));
    EXPECT_EQ(client.call_tool("app_git_check").at("structuredContent").at("ready"), true);
    // The stranger never calls initialize and has no session, yet gets 401 and not a session
    // error, so the key is checked before any session or JSON-RPC handling.
    McpHttpClient stranger(serve.port(), {"Authorization: Bearer wrong"});
    EXPECT_EQ(stranger.post(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}).status, 401);
    EXPECT_EQ(serve.stop_with(signal), 0);
  }
}

// JSON-RPC errors of `corvix mcp serve` on the wire: what is no request is
// an Invalid Request, a tool the server lacks (for a caller allowed every
// tool) Invalid Params, and an id beyond 64 bits comes back as sent.
TEST(McpServe, AnswersJsonRpcErrorsAndIdsOfAnySize) {
  ServeProcess serve({}, {"CORVIX_MCP_API_KEY=fixed-key"});
  McpHttpClient client(serve.port(), {"Authorization: Bearer fixed-key"});
  client.initialize();
  // The raw requests reuse the session the client opened, so they reach the JSON-RPC layer and are
  // not refused as session-less.
  const std::vector<std::string> headers = {"Authorization: Bearer fixed-key", "Content-Type: application/json",
                                            "Accept: application/json, text/event-stream",
                                            "Mcp-Session-Id: " + *client.session_id()};
  // raw_exchange sends the body exactly as written, so malformed JSON-RPC reaches the server
  // without the client reshaping it.
  const auto post = [&](const std::string& body) { return raw_exchange(serve.port(), http_request("POST", "/mcp", headers, body)); };
  // Answers are compared byte for byte, so the serializer's spacing (", " and ": ") is part of
  // what this test holds the server to.
  const std::string invalid = R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request"}})";
  // A bare number and null are valid JSON but not request objects; each gets HTTP 400 and an error
  // with id null, since no id can be read from them.
  for (const std::string body : {"5", "null"}) {
    const auto answer = post(body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, invalid) << body;
  }
  // A batch of non-requests gets one Invalid Request per element, in order, as a JSON array; only
  // the body is checked here, not the status.
  EXPECT_EQ(post("[1, 2]").body, "[" + invalid + ", " + invalid + "]");
  // An object with an id but no method is still Invalid Request, but the answer keeps id 1 because
  // the id could be read.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1})").body,
            R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, "message": "Invalid Request"}})");
  // A name the server lacks gives -32602 with the name quoted, not a tool result with isError set.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})").body,
            R"({"jsonrpc": "2.0", "id": 2, "error": {"code": -32602, "message": "Unknown tool: nope"}})");
  // The 30-digit id is beyond any 64-bit integer and must come back with the same digits, so
  // reading ids into a fixed-width number would fail here.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})").body,
            R"({"jsonrpc": "2.0", "id": 123456789012345678901234567890, "result": {}})");
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

// A session opened with one key serves no other key: the stranger gets the
// answer of an unknown session, for requests and for DELETE alike.
TEST(McpServe, ASessionServesOnlyTheCallerThatOpenedIt) {
  // The verifier answers 401 by default; only key-a and key-b get 200 with their own user ids, so
  // both are valid keys for different users.
  FakeBackend verifier;
  verifier.reply(401, "{}");
  verifier.reply_for_key("key-a", 200, R"({"valid": true, "user_id": "a"})");
  verifier.reply_for_key("key-b", 200, R"({"valid": true, "user_id": "b"})");
  NoProxy no_proxy;
  // No fixed key is set here, so the server admits callers through the verifier URL given on the
  // command line.
  ServeProcess serve({"--auth-verify-url", verifier.url("/v1/mcp/verify-key")}, {});
  McpHttpClient owner(serve.port(), {"Authorization: Bearer key-a"});
  owner.initialize();
  // key-b reuses exactly this header, so it names a live session that belongs to key-a.
  const std::string session = "Mcp-Session-Id: " + *owner.session_id();
  const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
  const auto as_b = [&](const std::string& method, const std::string& body) {
    return raw_exchange(serve.port(), http_request(method, "/mcp",
                                                   {"Authorization: Bearer key-b", "Content-Type: application/json", session},
                                                   body))
        .status;
  };
  // key-b is itself a valid key, so the 404 comes from the session check: another user's session
  // is answered like one that does not exist.
  EXPECT_EQ(as_b("POST", ping), 404);
  // DELETE is refused the same way, and the owner's ping below still succeeds, which shows the
  // stranger's DELETE did not end the session.
  EXPECT_EQ(as_b("DELETE", ""), 404);
  EXPECT_EQ(owner.request("ping").at("result"), Json::object());
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

// Paths given to the workspace tools stay inside the tools' root, and no
// error a caller sees quotes what a file holds.
TEST(McpServe, ToolPathsStayInsideTheToolsRoot) {
  // root sits inside the sandbox, so secret.json and the symlink targets are just outside the
  // tools' root.
  TempDir sandbox;
  const fs::path root = sandbox / "root";
  // The first line of a private file outside, and of a broken one inside.
  write_file(sandbox / "secret.json", "\"top-secret-line\nmore\n");
  // The secret file is readable only by its owner, the same user as the server.
  fs::permissions(sandbox / "secret.json", fs::perms::owner_read | fs::perms::owner_write);
  // An empty products list gives exactly one validation problem; the empty-argument call below
  // finds this file as its default.
  write_file(root / "docs/marlo-app/pactwise.json", R"({"schema_version": "1.1", "products": []})");
  // broken.json lies inside the root but is not valid JSON, so it must be refused for its content;
  // its first line must never appear in the error text.
  write_file(root / "broken.json", "\"inside-secret-line\nmore\n");
  // out.json lies inside the root but links to the outside secret, so a check of the path string
  // alone would let it through.
  fs::create_symlink(sandbox / "secret.json", root / "out.json");
  // away links to the sandbox directory, so away/secret.json names the secret by way of a
  // directory link.
  fs::create_symlink(sandbox.path(), root / "away");
  ServeProcess serve({}, {"CORVIX_MCP_API_KEY=fixed-key", "CORVIX_MCP_TOOLS_ROOT=" + root.string()});
  McpHttpClient client(serve.port(), {"Authorization: Bearer fixed-key"});
  client.initialize();

  // One refusal case: the tool, its arguments, and the error code expected in the JSON record the
  // tool returns as its text.
  struct Refused {
    std::string tool;
    Json arguments;
    std::string code;
  };
  // Every escape gives UNREADABLE or MIGRATION-PATH: parent steps, absolute paths outside, file
  // and directory links, a traversal hidden after docs/, and a project_root outside. broken.json
  // is inside the root, so it gets INVALID-JSON instead. The target "." is inside too, so it gets
  // NOT-FOUND instead of MIGRATION-PATH.
  const Refused refused[] = {
      {"app_contract_validate", {{"file", "../secret.json"}}, "APP-CONTRACT-UNREADABLE"},
      {"app_contract_validate", {{"file", (sandbox / "secret.json").string()}}, "APP-CONTRACT-UNREADABLE"},
      {"app_contract_validate", {{"file", "out.json"}}, "APP-CONTRACT-UNREADABLE"},
      {"app_contract_validate", {{"file", "away/secret.json"}}, "APP-CONTRACT-UNREADABLE"},
      {"app_contract_validate", {{"file", "docs/../../secret.json"}}, "APP-CONTRACT-UNREADABLE"},
      {"app_contract_validate", {{"project_root", ".."}}, "APP-CONTRACT-UNREADABLE"},
      {"app_contract_validate", {{"project_root", "away"}}, "APP-CONTRACT-UNREADABLE"},
      {"app_contract_validate", {{"file", "broken.json"}}, "APP-CONTRACT-INVALID-JSON"},
      {"app_migrate_status", {{"target", ".."}}, "APP-MIGRATION-PATH"},
      {"app_migrate_status", {{"target", sandbox.path().string()}}, "APP-MIGRATION-PATH"},
      {"app_migrate_status", {{"target", "away"}}, "APP-MIGRATION-PATH"},
      {"app_migrate_status", {{"target", "."}}, "APP-MIGRATION-NOT-FOUND"},
  };
  for (const Refused& r : refused) {
    const Json answer = client.call_tool(r.tool, r.arguments);
    const std::string text = answer.at("content")[0].at("text").get<std::string>();
    EXPECT_EQ(answer.at("isError"), true) << text;
    // Searching for "secret-line" covers both the outside secret and the broken file's first line
    // with one check.
    EXPECT_EQ(text.find("secret-line"), std::string::npos) << text;
    Json record;  // a coded error's record; anything else fails below
    try {
      record = corvix::support::parse_json_text(text);
    } catch (const std::exception&) {
    }
    // When the text is not a JSON object, record stays null, and comparing Json() with the code
    // fails the check.
    EXPECT_EQ(record.is_object() ? record["code"] : Json(), r.code) << r.arguments.dump() << text;
  }
  const Json broken = client.call_tool("app_contract_validate", {{"file", "broken.json"}});
  // The parse error locates the fault by line and column, which it can do without quoting the
  // file's text.
  EXPECT_NE(broken.at("content")[0].at("text").get<std::string>().find("line 2, column 0"), std::string::npos);

  // Inside the root: relative, absolute, the defaults.
  for (const Json& arguments : {Json::object(), Json{{"file", "docs/marlo-app/pactwise.json"}},
                                Json{{"file", (root / "docs/marlo-app/pactwise.json").string()}, {"project_root", root.string()}}}) {
    const Json answer = client.call_tool("app_contract_validate", arguments);
    EXPECT_EQ(answer.at("isError"), false) << answer.dump();
    // Validation findings come back as structured data with isError false; a contract with
    // problems is not a tool error. All three argument forms must find the same file and the same
    // single problem.
    EXPECT_EQ(answer.at("structuredContent").at("problems"), Json::array({"products: 必须包含至少一个数据产品"}));
  }
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

// `corvix serve`: the web API beside the MCP endpoint, each with its own
// admission: a signed-in user for runs, an API key for MCP.
TEST(Serve, ServesTheApiBesideTheGuardedMcpEndpoint) {
  TempDir jobs;
  // The trailing {"serve"} runs `corvix serve`; the other tests leave it out and get the MCP-only
  // server. Jobs are written under jobs.
  ServeProcess serve({}, {"CORVIX_MCP_API_KEY=fixed-key", "CORVIX_JWT_SECRET=serve-test-secret",
                          "CORVIX_PRICEWELL_OUTPUT_DIR=" + jobs.path().string()},
                     {"serve"});
  // The scenario list needs no admission at all.
  const RawResponse list = raw_exchange(serve.port(), http_request("GET", "/api/v1/pricewell/scenarios"));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(corvix::support::parse_json_text(list.body).at("success"), true);
  for (const std::vector<std::string>& headers : {std::vector<std::string>{"Content-Type: application/json"},
                                                  {"Content-Type: application/json", "Authorization: Bearer fixed-key"}}) {
    // A run needs a signed-in user: both a missing Authorization header and the MCP API key get
    // 401, so the MCP key is no sign-in for the web API.
    EXPECT_EQ(raw_exchange(serve.port(), http_request("POST", "/api/v1/pricewell/run", headers, R"({"scenario": "product"})"))
                  .status,
              401);
  }

  McpHttpClient client(serve.port(), {"Authorization: Bearer fixed-key"});
  client.initialize();
  EXPECT_EQ(client.tool_names().back(), "pricewell_run");
  // With no Authorization header at all, the MCP endpoint answers 401.
  McpHttpClient stranger(serve.port(), {});
  EXPECT_EQ(stranger.post(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}).status, 401);
  // An unknown path gets 404 and falls through to neither the API nor MCP.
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
  // The fake account has tokens to spare, so any refusal below comes from the daily run limit and
  // not from the fake's balance.
  api.add_account({.api_key = "key-good", .tokens = 1000, .capacity = 1000});
  api.set_response("/product", Json{{"products", Json::array({Json{{"asin", "B000000001"}, {"title", "x"}}})}});
  api.start();
  // The server signs and checks user tokens with this secret, and the test signs its own tokens
  // with it.
  constexpr const char* SECRET = "serve-test-secret-0123456789abcdef";
  // CORVIX_PRICEWELL_DAILY_RUN_LIMIT=1 allows one run per day, so the second successful-looking
  // request must be refused.
  ServeProcess serve({}, {std::string("CORVIX_JWT_SECRET=") + SECRET, "CORVIX_PRICEWELL_BASE_URL=" + api.base_url(),
                          "CORVIX_PRICEWELL_API_KEYS=key-good", "CORVIX_PRICEWELL_ACCOUNTS_FILE=",
                          "CORVIX_PRICEWELL_OUTPUT_DIR=" + jobs.path().string(), "CORVIX_PRICEWELL_DAILY_RUN_LIMIT=1"},
                     {"serve"});
  // Taken once, so every token built below expires 600 seconds after this moment.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The claims are the same for every call; a token signed with another secret carries a signature
  // the server rejects.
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

  // A token signed with the wrong secret is 401 and is not counted against the quota.
  EXPECT_EQ(run(product, token("another-secret")).status, 401);
  Json elsewhere = product;
  elsewhere["output_dir"] = (jobs.path() / "elsewhere").string();
  // Naming an output directory is refused with 422 before any run. Since the limit is 1 and the
  // next request still succeeds, neither this refusal nor the 401 used up the quota.
  EXPECT_EQ(run(elsewhere, token(SECRET)).status, 422);

  const RawResponse done = run(product, token(SECRET));
  ASSERT_EQ(done.status, 200) << done.body;
  const Json result = corvix::support::parse_json_text(done.body).at("data");
  // Compared with the canonical path because the server reports the resolved job directory; the
  // job id J1 becomes its subdirectory.
  EXPECT_EQ(result.at("root_dir"), (fs::canonical(jobs.path()) / "J1").string());
  EXPECT_TRUE(fs::is_regular_file(jobs.path() / "J1" / "result.json"));
  // The refused output_dir was never created.
  EXPECT_FALSE(fs::exists(jobs.path() / "elsewhere"));

  Json again = product;
  again["job_id"] = "J2";
  // Same caller, a new job id: this is the second run of the day with a limit of 1, so it gets
  // 429.
  const RawResponse refused = run(again, token(SECRET));
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(corvix::support::parse_json_text(refused.body).at("error").at("code"), "PRICEWELL_QUOTA_INSUFFICIENT");
  // A missing Retry-After header becomes -1, which fails the check that follows.
  const int retry = std::stoi(refused.header("retry-after").value_or("-1"));
  EXPECT_GT(retry, 0);
  // The retry time is in seconds and can be at most one day (86400).
  EXPECT_LE(retry, 86400);
  // A refused run leaves no job directory behind.
  EXPECT_FALSE(fs::exists(jobs.path() / "J2"));
  EXPECT_EQ(serve.stop_with(SIGTERM), 0);
}

TEST(McpStdio, AnswersEachLineAndEndsWithItsInput) {
  TempDir home;
  // Two requests, one per line; once they are sent, stdin is closed, and the command must exit 0
  // after answering both.
  const std::string input =
      R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-03-26"}})"
      "\n"
      R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})"
      "\n";
  // The session file points into an empty temporary home and CORVIX_SESSION_ID is removed, so the
  // command finds no login.
  auto env = support::current_environment();
  env["CORVIX_SESSION_FILE"] = (home.path() / "session.json").string();
  env.erase("CORVIX_SESSION_ID");
  const auto result = support::run_process({.argv = {CORVIX_BINARY, "mcp", "stdio"}, .env = env, .input = input,
                                            .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<Json> answers;
  std::istringstream lines(result.out);
  // Each output line must be one complete JSON answer.
  for (std::string line; std::getline(lines, line);) answers.push_back(corvix::support::parse_json_text(line));
  ASSERT_EQ(answers.size(), 2u);
  // Answers may come in any order; each carries its id.
  for (const Json& answer : answers) {
    if (answer.at("id") == 1) {
      // The protocol version the client asked for is echoed back.
      EXPECT_EQ(answer.at("result").at("protocolVersion"), "2025-03-26");
    } else {
      // Nobody is logged in: only the base tools, none of which this server has.
      EXPECT_EQ(answer.at("result").at("tools"), Json::array());
    }
  }
}

// `corvix mcp stdio` on the wire: an empty batch, a line past the limit (the
// setting's or the default), an id beyond 64 bits, a tool the caller may not
// use; each line after a refused one is still served.
TEST(McpStdio, AnswersRefusedLinesWithJsonRpcErrorsAndServesTheRest) {
  TempDir home;
  auto env = support::current_environment();
  env["CORVIX_SESSION_FILE"] = (home.path() / "session.json").string();
  env.erase("CORVIX_SESSION_ID");
  // The limit is given as a string so that invalid settings can be tested too; std::nullopt leaves
  // the variable unset and uses the default.
  const auto serve = [&](const std::string& input, std::optional<std::string> limit) {
    auto with = env;
    if (limit) with["CORVIX_MCP_STDIO_MAX_LINE_BYTES"] = *limit;
    const auto result = support::run_process({.argv = {CORVIX_BINARY, "mcp", "stdio"}, .env = with, .input = input,
                                              .timeout = std::chrono::seconds(30)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream stream(result.out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());  // answered concurrently, in any order
    return lines;
  };
  const std::string ping = R"({"jsonrpc": "2.0", "id": 123456789012345678901234567890, "method": "ping"})";
  // With no login the caller may not use app_git_check, so this call is refused.
  const std::string refused_tool = R"({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "app_git_check"}})";
  // The line is about 300 KB, far beyond the 200-byte limit set below, so it is refused before it
  // is parsed.
  const std::string long_line = R"({"jsonrpc": "2.0", "id": 9, "method": "ping", "params": {"pad": ")" +
                                std::string(300000, 'x') + "\"}}";
  // After sorting, the lines share a prefix up to the id: "1…" sorts before "7", and both before
  // "null". The two null answers then differ at the code: -32600 sorts before -32700. So the order
  // is ping, refused tool, empty batch, long line.
  const auto lines = serve("[]\n" + long_line + "\n" + ping + "\n" + refused_tool + "\n", "200");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"({"jsonrpc": "2.0", "id": 123456789012345678901234567890, "result": {}})");
  const Json refused = corvix::support::parse_json_text(lines[1]);
  EXPECT_EQ(refused.at("id"), 7);
  EXPECT_EQ(refused.at("result").at("isError"), true) << lines[1];  // the permission refusal stays a tool result
  // An empty batch gets a single Invalid Request with id null, not an empty array.
  EXPECT_EQ(lines[2], R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request"}})");
  // The over-long line is never parsed, so no id can be read; the message names the limit in
  // force.
  EXPECT_EQ(lines[3], R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error: line longer than 200 bytes"}})");

  // The default limit: 4 MiB.
  const std::string huge = "[" + std::string(4u << 20, ' ') + "]";
  // huge is 4194304 spaces plus two brackets, which is 4194306 bytes, two past the default limit
  // of 4194304 (4 MiB). It is refused while the ping after it is still answered.
  EXPECT_EQ(serve(huge + "\n" + ping + "\n", std::nullopt),
            (std::vector<std::string>{
                R"({"jsonrpc": "2.0", "id": 123456789012345678901234567890, "result": {}})",
                R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error: line longer than 4194304 bytes"}})"}));

  // A setting that is no count stops the command at start.
  auto with = env;
  // Zero is refused as a limit: the command exits 1 before serving anything, names the setting on
  // stderr, and writes nothing to stdout.
  with["CORVIX_MCP_STDIO_MAX_LINE_BYTES"] = "0";
  const auto refused_start = support::run_process({.argv = {CORVIX_BINARY, "mcp", "stdio"}, .env = with, .input = ping + "\n",
                                                   .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(refused_start.exit_code, 1);
  EXPECT_NE(refused_start.err.find("CORVIX_MCP_STDIO_MAX_LINE_BYTES"), std::string::npos) << refused_start.err;
  EXPECT_EQ(refused_start.out, "");
  // The refusal quotes the setting, an escape sequence in it shown escaped.
  with["CORVIX_MCP_STDIO_MAX_LINE_BYTES"] = "9\x1b]0;pwned\x07";
  const auto quoted = support::run_process({.argv = {CORVIX_BINARY, "mcp", "stdio"}, .env = with, .input = ping + "\n",
                                            .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(quoted.exit_code, 1);
  // The bad value is quoted after "not: " with its ESC and BEL bytes written as \x1b and \x07, so
  // a terminal shows them as text instead of acting on them.
  EXPECT_NE(quoted.err.find("not: 9\\x1b]0;pwned\\x07\n"), std::string::npos) << quoted.err;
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

// Installs the MCP TypeScript SDK once into MCP_SDK_DIR, writes the Node client script, and runs
// it against the real binary; each test then checks the result with expect_policy_applied.
class SdkClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The SDK's package.json marks a finished install; its presence is what lets later tests skip
    // npm.
    const fs::path sdk = fs::path(MCP_SDK_DIR) / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json";
    // ctest runs these tests at once: one installs, the others wait.
    fs::create_directories(MCP_SDK_DIR);
    // O_CLOEXEC keeps the lock descriptor out of the npm children, so a child cannot keep the lock
    // held after this process closes it.
    const int lock = ::open((fs::path(MCP_SDK_DIR) / ".install.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ::flock(lock, LOCK_EX);
    // Closing the descriptor releases the flock, including when GTEST_SKIP or ASSERT returns early
    // from SetUp.
    struct Unlock {
      int fd;
      ~Unlock() { ::close(fd); }
    } unlock{lock};
    // Only the first test to get the lock installs; the ones that waited then find the marker and
    // skip npm.
    if (!fs::exists(sdk)) {
      const auto ping = support::run_process({.argv = {"npm", "ping"}, .timeout = std::chrono::seconds(60)});
      // No registry means the test is skipped rather than failed, since the SDK cannot be fetched.
      if (ping.exit_code != 0) GTEST_SKIP() << "npm cannot reach the registry, so the MCP SDK cannot be installed: " << ping.err;
      // Any 1.x release of the SDK is accepted.
      const auto install = support::run_process(
          {.argv = {"npm", "install", "--prefix", MCP_SDK_DIR, "--no-audit", "--no-fund", "--loglevel=error",
                    "@modelcontextprotocol/sdk@1"},
           .timeout = std::chrono::seconds(300)});
      ASSERT_EQ(install.exit_code, 0) << install.err;
    }
    // The script is named after this process's pid, so parallel test processes each write their
    // own copy and none overwrites a script another is running.
    std::ofstream(fs::path(MCP_SDK_DIR) / ("sdk_client_" + std::to_string(::getpid()) + ".mjs")) << SDK_CLIENT;
  }

  // Prepends node and the script, lets extra override the inherited environment, and parses stdout
  // as one JSON document, which is the single line the script prints.
  Json run_client(std::vector<std::string> args, support::Environment extra = {}) {
    args.insert(args.begin(), {"node", (fs::path(MCP_SDK_DIR) / ("sdk_client_" + std::to_string(::getpid()) + ".mjs")).string()});
    auto env = support::current_environment();
    for (const auto& [name, value] : extra) env[name] = value;
    const auto result = support::run_process({.argv = args, .env = env, .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return corvix::support::parse_json_text(result.out);
  }

  // The tools listed must be cut down to the allowed ones, the allowed call must succeed, and the
  // other tool must come back as a tool result with isError set and this fixed message text, not
  // as a JSON-RPC error.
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
  // Only user-key is valid, and its verification limits it to app_git_check; that list is what the
  // policy check expects.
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
  // CORVIX_SESSION_ID supplies the login, the session file points into an empty home, and NO_PROXY
  // covers the loopback address of the back end.
  expect_policy_applied(run_client({"stdio", CORVIX_BINARY}, {{"CORVIX_SESSION_ID", "s-1"},
                                                               {"CORVIX_MARLO_URL", back_end.url("")},
                                                               {"CORVIX_SESSION_FILE", (home.path() / "session.json").string()},
                                                               {"NO_PROXY", "127.0.0.1"}}));
  // The session id from the environment reaches the back end in the x-session-id header.
  EXPECT_EQ(back_end.last_headers().at("x-session-id"), "s-1");
}

}  // namespace
}  // namespace corvix::testing
