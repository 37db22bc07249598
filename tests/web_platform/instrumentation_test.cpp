// The governance wrappers of tool calls: the daily quota per caller, with
// its file, refunds and concurrent callers, and the telemetry records.
#include "corvix/mcp/instrumentation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corvix/mcp/context.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/runtime/cancelled.h"
#include "corvix/support/runtime/event_loop.h"
#include "testing/fixtures.h"

namespace corvix::mcp::instrumentation {
namespace {

namespace fs = std::filesystem;
using corvix::support::runtime::EventLoop;
using corvix::support::runtime::TaskHandle;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2027-03-04T23:59:00Z.
const system_clock::time_point LATE = system_clock::time_point(std::chrono::seconds(1804204740));

// A request context in the shape the quota reads; only email and user_id vary between tests.
Json context_of(Json email, Json user_id = nullptr) {
  return Json{{"api_key", nullptr}, {"auth_mode", "vantry_session"}, {"user_id", std::move(user_id)},
              {"email", std::move(email)}, {"allowed_tools", nullptr}, {"permission_enabled", nullptr}};
}

// Sets the caller's context for the duration of one call, which is where the wrappers find who is
// calling, and restores the previous value with the token afterwards.
Task<Json> call_as(Json context, ToolCall call, Json arguments) {
  const auto token = corvix::mcp::context::mcp_request_ctx.set(std::move(context));
  Json result = co_await call(std::move(arguments));
  corvix::mcp::context::mcp_request_ctx.reset(token);
  co_return result;
}

class QuotaTest : public ::testing::Test {
 protected:
  // The quota wrapper over a tool that answers `answer` (and counts).
  ToolCall governed(std::int64_t limit, std::function<Task<Json>(Json)> tool = {}) {
    if (!tool) {
      // The default tool counts each run and echoes its arguments in a success envelope.
      tool = [this](Json arguments) -> Task<Json> {
        ++calls;
        co_return Json{{"success", true}, {"data", std::move(arguments)}, {"error", nullptr}};
      };
    }
    // Counter files live in .quota under the temporary directory. The clock reads the atomic
    // `now`, so a test can move time forward between calls.
    return quota_wrap(std::move(tool), {.directory = dir.path() / ".quota", .daily_limit = limit,
                                        .clock = [this] { return now.load(); }});
  }

  Json run_as(const std::string& email, const ToolCall& call) {
    return loop.run(call_as(context_of(email), call, Json{{"scenario", "product"}}));
  }

  // The one counter file of the directory.
  Json counter() {
    // Returns null Json while no counter file exists yet.
    for (const auto& entry : fs::directory_iterator(dir.path() / ".quota"))
      if (entry.path().extension() == ".json") return corvix::support::read_json_file(entry.path());
    return Json();
  }

  corvix::testing::TempDir dir;
  std::atomic<system_clock::time_point> now{LATE};
  std::atomic<int> calls{0};
  EventLoop loop;
};

TEST_F(QuotaTest, CountsRunsPerCallerAndDayAndRefusesWhenUsedUp) {
  const ToolCall call = governed(2);
  EXPECT_EQ(run_as("ann@example.com", call).at("success"), true);
  // The padded, upper-case address counts against the same quota, because the user is trimmed and
  // lower-cased, so this is the second and last run for ann.
  EXPECT_EQ(run_as(" ANN@example.com ", call).at("success"), true);
  // The third run is refused without reaching the tool, so calls stays at 2.
  const Json refused = run_as("ann@example.com", call);
  EXPECT_EQ(calls.load(), 2);
  // LATE is 60 seconds before the end of its UTC day, so the refusal tells the caller to retry
  // after 60 seconds.
  EXPECT_EQ(refused, (Json{{"success", false},
                           {"data", nullptr},
                           {"error",
                            {{"code", "PRICEWELL_QUOTA_INSUFFICIENT"},
                             {"message", "今日执行次数已用完（每日 2 次），请明天（UTC）再试"},
                             {"daily_limit", 2},
                             {"used", 2},
                             {"retry_after_seconds", 60}}}}));
  // The counter file records the normalized user, the UTC day and the runs used.
  EXPECT_EQ(counter(), (Json{{"user", "ann@example.com"}, {"day", "2027-03-04"}, {"used", 2}}));

  // Another caller has a quota of its own; the next day starts afresh.
  EXPECT_EQ(run_as("bob@example.com", call).at("success"), true);
  // 60 seconds later the UTC day has changed, so ann's count starts over.
  now = LATE + 60s;
  EXPECT_EQ(run_as("ann@example.com", call).at("success"), true);
  // 4 runs in all: ann's two on the first day, bob's one, and ann's first on the new day.
  EXPECT_EQ(calls.load(), 4);
}

TEST_F(QuotaTest, AFailedRunIsGivenBackACancelledOneIsNot) {
  std::atomic<int> mode{0};
  // Modes 0 to 3 are four kinds of failed run: a failure envelope, a success field that is not
  // true, a null result, and an exception. Mode 4 hangs in the tool.
  const ToolCall call = governed(1, [&](Json) -> Task<Json> {
    switch (mode.load()) {
      case 0: co_return Json{{"success", false}, {"data", nullptr}, {"error", {{"code", "PRICEWELL_RATE_LIMITED"}}}};
      case 1: co_return Json{{"success", 1}};
      case 2: co_return Json();
      case 3: throw std::runtime_error("disk on fire");
      default: co_await corvix::support::runtime::sleep_for(10s);
    }
    co_return Json();
  });
  for (int failing = 0; failing < 4; ++failing) {
    mode = failing;
    if (failing == 3) {
      EXPECT_THROW(run_as("ann@example.com", call), std::runtime_error);
    } else {
      EXPECT_FALSE(is_success_envelope(run_as("ann@example.com", call)));
    }
    // The counter reads 0 after each failure, so the unit taken for the run was given back.
    EXPECT_EQ(counter().at("used"), 0) << failing;
  }
  mode = 4;
  TaskHandle<Json> running = loop.spawn(call_as(context_of("ann@example.com"), call, Json::object()));
  // Waits until the counter shows 1, that is, until the unit is held while the tool runs.
  for (int i = 0; i < 500 && (counter().is_null() || counter().at("used") != 1); ++i) std::this_thread::sleep_for(2ms);
  running.cancel();
  EXPECT_ANY_THROW(running.wait());
  // Cancelling does not give the unit back; with a limit of 1, the next call is refused with the
  // quota code.
  EXPECT_EQ(counter().at("used"), 1);
  EXPECT_EQ(run_as("ann@example.com", call).at("error").at("code"), QUOTA_EXHAUSTED_CODE);
}

TEST_F(QuotaTest, ConcurrentCallersOfTwoServersCountExactly) {
  // Every run stays in the tool a moment, so that they overlap.
  const auto slow = [this](Json) -> Task<Json> {
    ++calls;
    co_await corvix::support::runtime::sleep_for(5ms);
    co_return Json{{"success", true}};
  };
  EventLoop other;
  // Two wrappers over one directory, run on two loops, stand for two servers sharing a counter. Of
  // 24 overlapping runs with a limit of 7, exactly 7 reach the tool and the file records 7.
  const ToolCall here = governed(7, slow);
  const ToolCall there = governed(7, slow);
  std::vector<TaskHandle<Json>> runs;
  for (int i = 0; i < 12; ++i) {
    runs.push_back(loop.spawn(call_as(context_of("ann@example.com"), here, Json::object())));
    runs.push_back(other.spawn(call_as(context_of("ann@example.com"), there, Json::object())));
  }
  int granted = 0;
  for (auto& run : runs) granted += run.wait().at("success") == true ? 1 : 0;
  EXPECT_EQ(granted, 7);
  EXPECT_EQ(calls.load(), 7);
  EXPECT_EQ(counter().at("used"), 7);
}

TEST(QuotaUser, IsTheContextsEmailElseItsUserElseLocal) {
  EventLoop loop;
  // Runs quota_user() inside a task; the context is set only when one is given, so the nullopt
  // case sees none at all.
  const auto user_in = [&](std::optional<Json> context) {
    auto ask = [](std::optional<Json> set) -> Task<std::string> {
      std::optional<corvix::support::runtime::ContextToken> token;
      if (set) token = corvix::mcp::context::mcp_request_ctx.set(*set);
      std::string user = quota_user();
      if (token) corvix::mcp::context::mcp_request_ctx.reset(*token);
      co_return user;
    };
    return loop.run(ask(std::move(context)));
  };
  // The email is trimmed and lower-cased. Without an email, or with an empty one, the user_id is
  // used after "user:", whether it is a number or a string. With neither, or with no context at
  // all, the user is "local".
  EXPECT_EQ(user_in(context_of(" Ann@Example.COM ")), "ann@example.com");
  EXPECT_EQ(user_in(context_of(nullptr, 7)), "user:7");
  EXPECT_EQ(user_in(context_of("", "u-1")), "user:u-1");
  EXPECT_EQ(user_in(context_of(nullptr)), "local");
  EXPECT_EQ(user_in(std::nullopt), "local");
}

TEST(QuotaSettings, AnUnreadableLimitStopsTheCallBeforeItRuns) {
  corvix::testing::TempDir dir;
  // With no daily_limit in the settings and a limit variable that is not a number, the call throws
  // before the tool runs.
  corvix::testing::ScopedEnv limit(DAILY_RUN_LIMIT_ENV, "many");
  bool ran = false;
  const ToolCall call = quota_wrap([&](Json) -> Task<Json> {
    ran = true;
    co_return Json{{"success", true}};
  }, {.directory = dir.path()});
  EventLoop loop;
  EXPECT_THROW(loop.run(call(Json::object())), std::invalid_argument);
  EXPECT_FALSE(ran);
}

TEST(Telemetry, RecordsEachCallUnderItsModuleAndDimensions) {
  std::atomic<int> mode{0};
  // Mode 0 succeeds, mode 1 returns success false, mode 2 throws, and mode 3 hangs until it is
  // cancelled.
  const ToolCall tool = [&](Json) -> Task<Json> {
    if (mode == 2) throw std::runtime_error("no");
    if (mode == 3) co_await corvix::support::runtime::sleep_for(10s);
    co_return Json{{"success", mode == 0}};
  };
  // Arguments without a scenario make the resolver throw; that call is still recorded, under empty
  // dimensions.
  const DimensionResolver resolver = [](const Json& arguments) {
    if (!arguments.contains("scenario")) throw std::invalid_argument("no scenario");
    return Json{{"scenario", arguments["scenario"]}};
  };
  const ToolCall measured = telemetry_wrap(tool, "telemetry-test", resolver);
  EventLoop loop;
  // Under the product dimensions: two successes and one failure here, then one error below, which
  // makes 4 calls. The call without a scenario and the cancelled seller call follow.
  for (int m : {0, 0, 1}) {
    mode = m;
    loop.run(measured(Json{{"scenario", "product"}}));
  }
  mode = 2;
  EXPECT_THROW(loop.run(measured(Json{{"scenario", "product"}})), std::runtime_error);
  mode = 0;
  loop.run(measured(Json::object()));
  mode = 3;
  auto hanging = loop.spawn(measured(Json{{"scenario", "seller"}}));
  std::this_thread::sleep_for(20ms);
  hanging.cancel();
  EXPECT_ANY_THROW(hanging.wait());

  std::vector<Json> mine;
  // Keeps only this module's records, so records written by other tests do not count.
  for (const Json& record : telemetry_snapshot())
    if (record.at("module") == "telemetry-test") mine.push_back(record);
  // One record per set of dimensions, in the order each was first used: product, the empty set,
  // then seller with its one cancellation.
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].at("dimensions"), (Json{{"scenario", "product"}}));
  EXPECT_EQ(mine[0].at("calls"), 4);
  EXPECT_EQ(mine[0].at("succeeded"), 2);
  EXPECT_EQ(mine[0].at("failed"), 1);
  EXPECT_EQ(mine[0].at("errors"), 1);
  EXPECT_EQ(mine[1].at("dimensions"), Json::object());
  EXPECT_EQ(mine[2].at("cancelled"), 1);
}

}  // namespace
}  // namespace corvix::mcp::instrumentation
