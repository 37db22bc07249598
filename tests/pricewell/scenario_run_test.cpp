// _run_pricewell_scenario: the API-mode flag around the governed call,
// reset on every path, and the caller's credentials handed to the tool.
#include <thread>

#include "corvix/mcp/context.h"
#include "corvix/support/runtime/cancelled.h"
#include "corvix/support/runtime/event_loop.h"
#include "routes_fixture.h"

namespace corvix::api::routers::pricewell::testing {
namespace {

using corvix::mcp::tools::pricewell::PRICEWELL_API_MODE;
using corvix::support::runtime::Cancelled;
using corvix::support::runtime::EventLoop;
using namespace std::chrono_literals;

// What a task saw of the flag after a run ended its way.
struct Outcome {
  std::string ended;  // "result", "error", "cancelled"
  bool mode_after = true;
  std::optional<Json> result;
};

Task<Outcome> run_as_ann(PricewellRunRequest payload) {
  Json context = Json{{"api_key", nullptr}, {"auth_mode", "vantry_session"}, {"user_id", nullptr},
                      {"email", ANN}, {"allowed_tools", nullptr}, {"permission_enabled", nullptr},
                      {"session_id", "s-1"}, {"jwt", "ann-jwt"}};
  const auto token = corvix::mcp::context::mcp_request_ctx.set(std::move(context));
  Outcome outcome;
  try {
    outcome.result = co_await _run_pricewell_scenario(payload);
    outcome.ended = "result";
  } catch (const Cancelled&) {
    outcome.ended = "cancelled";
  } catch (const std::exception&) {
    outcome.ended = "error";
  }
  outcome.mode_after = PRICEWELL_API_MODE.get().value_or(false);
  corvix::mcp::context::mcp_request_ctx.reset(token);
  co_return outcome;
}

PricewellRunRequest product_request() {
  PricewellRunRequest request;
  request.scenario = "product";
  request.params = Json{{"asin", "B1000000000"}};
  request.upload_export = true;
  return request;
}

TEST_F(RoutesTest, TheFlagIsResetAfterAResultAnErrorAndACancellation) {
  EventLoop loop;
  const Outcome ok = loop.run(run_as_ann(product_request()));
  EXPECT_EQ(ok.ended, "result");
  EXPECT_FALSE(ok.mode_after);
  EXPECT_EQ(ok.result->at("data").at("data").size(), 60u);
  // The tool got the caller's JWT: the upload carried it.
  ASSERT_EQ(uploads.requests().size(), 1u);
  EXPECT_EQ(uploads.requests()[0].header("Authorization"), "Bearer ann-jwt");

  corvix::testing::write_file(dir.path() / "file", "x");
  set("CORVIX_PRICEWELL_OUTPUT_DIR", (dir.path() / "file" / "jobs").string());
  const Outcome failed = loop.run(run_as_ann(product_request()));
  EXPECT_EQ(failed.ended, "error");
  EXPECT_FALSE(failed.mode_after);

  set("CORVIX_PRICEWELL_OUTPUT_DIR", (dir.path() / "jobs").string());
  fake.fail("key-good", {.status = 200, .path = "/product", .delay = 300ms});
  auto running = loop.spawn(run_as_ann(product_request()));
  const auto product_requested = [&] {
    for (const auto& seen : fake.requests())
      if (seen.path == "/product" && seen.target.find("B1000000000") != std::string::npos) return true;
    return false;
  };
  std::size_t before = fake.requests().size();
  for (int i = 0; i < 1000 && fake.requests().size() < before + 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(product_requested());
  running.cancel();
  const Outcome cancelled = running.wait();
  EXPECT_EQ(cancelled.ended, "cancelled");
  EXPECT_FALSE(cancelled.mode_after);
}

}  // namespace
}  // namespace corvix::api::routers::pricewell::testing
