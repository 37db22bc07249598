// The stdio resolution against a fake back end: the answers it maps, the
// five-minute record, re-arming on failure, invalidation and logins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvix/mcp/permissions.h"
#include "corvix/mcp/tools/helpers.h"
#include "corvix/support/runtime/event_loop.h"
#include "testing/fixtures.h"
#include "testing/loopback_socket.h"
#include "testing_mcp/mcp_fixtures.h"

namespace corvix::mcp::permissions {
namespace {

using corvix::support::LogLevel;
using corvix::support::runtime::EventLoop;
using corvix::testing::FakeBackend;
using corvix::testing::ScopedEnv;
using namespace std::chrono_literals;

// Builds an expected answer as BASE_ALWAYS_ALLOWED_TOOLS plus the given names, so an empty list
// means the base tools only. Tests that expect no restriction at all compare against std::nullopt
// instead.
ToolSet stdio_base_plus(std::initializer_list<const char*> names) {
  ToolSet set = BASE_ALWAYS_ALLOWED_TOOLS;
  for (const char* name : names) set.insert(name);
  return set;
}

class StdioResolution : public ::testing::Test {
 protected:
  // The process-wide record is cleared before the hooks go in, so no answer from an earlier test
  // is reused. The hooks install the manual clock, so clock_.advance() alone decides expiry, and a
  // 300 ms query timeout, so a hung back end fails quickly.
  StdioResolution() {
    invalidate_stdio_cache();
    set_stdio_test_hooks({.clock = clock_.function(), .query_timeout = 300ms});
  }
  // Clears the record and restores the default hooks, so later tests get the real clock and
  // timeout again.
  ~StdioResolution() override {
    invalidate_stdio_cache();
    set_stdio_test_hooks({});
  }
  // Drives one resolution to completion on this fixture's loop.
  AllowedTools resolve() { return loop_.run(stdio_allowed_tools()); }

  corvix::testing::TempDir home_;
  // home_ is declared first, so the temporary folder exists before the session file path is built
  // from it.
  ScopedEnv session_file_{"CORVIX_SESSION_FILE", (home_.path() / "session.json").string()};
  ScopedEnv session_{"CORVIX_SESSION_ID", "s-1"};
  FakeBackend backend_;
  // Members are built in declaration order, so backend_ must come before marlo_, which reads its
  // URL.
  ScopedEnv marlo_{"CORVIX_MARLO_URL", backend_.url("//")};
  corvix::testing::NoProxy no_proxy_;
  corvix::testing::ManualClock clock_;
  corvix::testing::LogCapture logs_;
  EventLoop loop_;
};

// Each answer is run from an empty record and then asked for a second time, which shows that every
// outcome is stored, including 404 and 401.
TEST_F(StdioResolution, MapsTheBackEndsAnswers) {
  struct Case {
    int status;
    const char* body;
    AllowedTools expected;
  };
  // A "permission_enabled" of false and a 404 both mean no restriction (nullopt). A success of
  // false, a null list and a 401 narrow the answer to the base tools only.
  const std::vector<Case> cases = {
      {200, R"({"success": true, "allowed_tools": ["a"]})", stdio_base_plus({"a"})},
      {200, R"({"success": true, "allowed_tools": null})", stdio_base_plus({})},
      {200, R"({"success": false, "allowed_tools": ["a"]})", stdio_base_plus({})},
      {200, R"({"success": true, "permission_enabled": false, "allowed_tools": ["a"]})", std::nullopt},
      {404, "{}", std::nullopt},
      {401, "{}", stdio_base_plus({})},
  };
  for (const Case& c : cases) {
    // Without this, the previous case's stored answer would serve this case and the back end would
    // never be asked.
    invalidate_stdio_cache();
    backend_.reply(c.status, c.body);
    const int before = backend_.requests();
    EXPECT_EQ(resolve(), c.expected) << c.status << " " << c.body;
    EXPECT_EQ(backend_.last_path(), "/v1/mcp/allowed-tools");
    EXPECT_EQ(backend_.last_headers().at("x-session-id"), "s-1");
    // Kept: the next resolution asks nobody.
    EXPECT_EQ(resolve(), c.expected);
    // Only one new request per case proves that the second resolution came from the record.
    EXPECT_EQ(backend_.requests(), before + 1);
  }
  // None of these answers counts as a failure, so nothing is logged.
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(StdioResolution, KeepsAnAnswerForFiveMinutes) {
  backend_.reply(200, R"({"success": true, "allowed_tools": ["a"]})");
  resolve();
  // At 299 s the record is still fresh.
  clock_.advance(299s);
  resolve();
  EXPECT_EQ(backend_.requests(), 1);
  // The total reaches 300 s, so the record counts as expired at exactly five minutes and the next
  // resolution asks again.
  clock_.advance(1s);
  backend_.reply(200, R"({"success": true, "allowed_tools": ["b"]})");
  EXPECT_EQ(resolve(), stdio_base_plus({"b"}));
  EXPECT_EQ(backend_.requests(), 2);
}

TEST_F(StdioResolution, AFailureWithoutARecordFallsBackToTheBaseToolsAndStoresNothing) {
  backend_.reply(500, "{}");
  // A 500 response falls back to the base tools, but nothing is stored, so the second call asks
  // again; that gives 2 requests and 2 warnings.
  EXPECT_EQ(resolve(), stdio_base_plus({}));
  EXPECT_EQ(resolve(), stdio_base_plus({}));
  EXPECT_EQ(backend_.requests(), 2);
  const auto warnings = logs_.messages("corvix.mcp.permissions", LogLevel::warning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "stdio 模式查询 MCP 工具权限失败: allowed-tools 返回异常状态码 500");
  // Bodies that are not JSON, not an object, or that hold a list of the wrong shape are also
  // failures and give the base tools only.
  for (const char* body : {"not json", "[1]", R"({"success": true, "allowed_tools": 3})",
                           R"({"success": true, "allowed_tools": [["a"]]})"}) {
    backend_.reply(200, body);
    EXPECT_EQ(resolve(), stdio_base_plus({})) << body;
  }
}

TEST_F(StdioResolution, ATimeOutReArmsTheLastKnownPolicy) {
  backend_.reply(404, "{}");
  EXPECT_EQ(resolve(), std::nullopt);
  // The 404 record, meaning no restriction, is now 301 s old and stale. The hung back end then
  // runs into the 300 ms timeout.
  clock_.advance(301s);
  backend_.hang(true);
  // The timeout falls back to the last stored policy rather than to the base tools.
  EXPECT_EQ(resolve(), std::nullopt);
  backend_.hang(false);
  const auto warnings = logs_.messages("corvix.mcp.permissions", LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("stdio 模式查询 MCP 工具权限失败: "), std::string::npos);
  // Fresh again for another five minutes.
  const int asked = backend_.requests();
  // 299 s after the failure the answer is still served without a request, so the failed refresh
  // restarted the five-minute window.
  clock_.advance(299s);
  EXPECT_EQ(resolve(), std::nullopt);
  EXPECT_EQ(backend_.requests(), asked);
}

TEST_F(StdioResolution, NobodyLoggedInGetsTheBaseToolsWithoutARequest) {
  // With no session id in the environment and no session file, no request is made.
  ScopedEnv logged_out("CORVIX_SESSION_ID", std::nullopt);
  EXPECT_EQ(resolve(), stdio_base_plus({}));
  EXPECT_EQ(backend_.requests(), 0);

  // A login through the session file, then invalidation: asked at once.
  corvix::mcp::tools::helpers::save_session_id("s-file");
  backend_.reply(200, R"({"success": true, "allowed_tools": ["a"]})");
  // Invalidating after the login sends the next resolution straight to the back end. The header
  // check below shows that the id from the session file is used when the environment has none.
  invalidate_stdio_cache();
  EXPECT_EQ(resolve(), stdio_base_plus({"a"}));
  EXPECT_EQ(backend_.last_headers().at("x-session-id"), "s-file");
}

TEST_F(StdioResolution, ARecordOfAnotherSessionCountsAsEmpty) {
  backend_.reply(200, R"({"success": true, "allowed_tools": ["a"]})");
  resolve();
  ScopedEnv other("CORVIX_SESSION_ID", "s-2");
  // The new session finds s-1's record but treats it as empty. The 500 then yields the base tools,
  // not s-1's "a".
  backend_.reply(500, "{}");
  // No stale policy of s-1 for s-2, neither fresh nor as a fallback.
  EXPECT_EQ(resolve(), stdio_base_plus({}));
  EXPECT_EQ(backend_.requests(), 2);
}

TEST_F(StdioResolution, AQueryUnderWayWhenInvalidatedStoresNothing) {
  backend_.reply(200, R"({"success": true, "allowed_tools": ["old"]})");
  backend_.hang(true);
  // The longer timeout keeps the hanging query alive until the invalidation has run.
  set_stdio_test_hooks({.clock = clock_.function(), .query_timeout = 5s});
  auto pending = loop_.spawn(stdio_allowed_tools());
  while (backend_.requests() == 0) std::this_thread::sleep_for(1ms);
  // The invalidation runs as a task on the same loop that holds the pending query.
  auto invalidate = []() -> Task<void> {
    invalidate_stdio_cache();
    co_return;
  };
  loop_.run(invalidate());
  backend_.hang(false);
  // The query that was under way still returns its own answer, "old", but does not store it. The
  // next resolution therefore asks again and gets "new".
  EXPECT_EQ(pending.wait(), stdio_base_plus({"old"}));
  backend_.reply(200, R"({"success": true, "allowed_tools": ["new"]})");
  EXPECT_EQ(resolve(), stdio_base_plus({"new"}));
  EXPECT_EQ(backend_.requests(), 2);
}

TEST(SessionFile, IsReadOnlyWhenPrivate) {
  corvix::testing::TempDir home;
  ScopedEnv session_file("CORVIX_SESSION_FILE", (home.path() / "session.json").string());
  ScopedEnv no_env("CORVIX_SESSION_ID", std::nullopt);
  EXPECT_EQ(corvix::mcp::tools::helpers::get_session_id(), std::nullopt);
  corvix::mcp::tools::helpers::save_session_id("s-9");
  // Saving creates the file with mode 0600.
  EXPECT_EQ(corvix::testing::mode_of(home / "session.json"), 0600u);
  EXPECT_EQ(corvix::mcp::tools::helpers::get_session_id(), "s-9");
  corvix::testing::LogCapture logs;
  // Adding group read makes the file no longer private, so it is ignored and one log record is
  // written.
  std::filesystem::permissions(home / "session.json", std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_EQ(corvix::mcp::tools::helpers::get_session_id(), std::nullopt);
  EXPECT_EQ(logs.records().size(), 1u);
  // The environment variable is still honoured while the file is ignored.
  ScopedEnv env("CORVIX_SESSION_ID", "s-env");
  EXPECT_EQ(corvix::mcp::tools::helpers::get_session_id(), "s-env");
}

TEST(SessionFile, IsIgnoredWhenAnotherUserOwnsIt) {
  corvix::testing::TempDir home;
  const std::filesystem::path file = home / "session.json";
  ScopedEnv session_file("CORVIX_SESSION_FILE", file.string());
  ScopedEnv no_env("CORVIX_SESSION_ID", std::nullopt);
  corvix::mcp::tools::helpers::save_session_id("s-planted");
  // geteuid() + 1 names a user other than the current one. A gid of -1 leaves the group unchanged.
  if (::chown(file.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    // Only root may give a file away; CI runs as root.
    ASSERT_EQ(errno, EPERM) << std::strerror(errno);
    GTEST_SKIP() << "giving the session file to another user needs root";
  }
  corvix::testing::LogCapture logs;
  EXPECT_EQ(corvix::mcp::tools::helpers::get_session_id(), std::nullopt);
  const auto warnings = logs.messages("corvix.mcp", corvix::support::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "会话文件 " + file.string() + " 不属于当前用户，已忽略");
}

}  // namespace
}  // namespace corvix::mcp::permissions
