// What the event loop frees: never a large block, such as the text of a
// large answer made on the blocking pool. Freeing one there unmaps it on
// the loop, or waits for the allocator arena of the pool thread that made
// it, and every request the loop serves waits with it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>

#include "corvix/support/runtime/event_loop.h"
#include "corvix/web/framework.h"
#include "testing_mcp/mcp_fixtures.h"

namespace {

constexpr std::size_t LARGE_BLOCK = 1024 * 1024;
std::atomic<int> large_frees_on_a_loop{0};

}  // namespace

// Containers free through the sized form; it counts, then frees as the
// library's own does, through the unsized form, which stays the library's
// (or the sanitizer's), matching its operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsized-deallocation"
void operator delete(void* block, std::size_t size) noexcept {
  if (size >= LARGE_BLOCK && corvix::support::runtime::EventLoop::current())
    large_frees_on_a_loop.fetch_add(1, std::memory_order_relaxed);
  ::operator delete(block);
}
#pragma GCC diagnostic pop

namespace corvix::web {
namespace {

TEST(LoopFrees, NoLargeAnswerTextOnTheLoop) {
  Router router({.prefix = "/api"});
  router.get("/large", [](Request&) -> Task<Response> {
    auto make = [] {
      Json rows = Json::array();
      for (int i = 0; i < 12000; ++i) rows.push_back(std::string(100, 'x'));
      return rows;
    };
    Json rows = co_await run_in_threadpool(std::move(make));
    Response answer = JsonResponse(std::move(rows));
    answer.render_in_threadpool = true;
    co_return answer;
  });
  router.get("/small", [](Request&) -> Task<Response> { co_return JsonResponse(Json::object()); });
  WebApp web;
  web.include_router(router);
  corvix::testing::ServedApp served(web.app());

  large_frees_on_a_loop = 0;
  const auto large = corvix::testing::raw_exchange(served.port(), corvix::testing::http_request("GET", "/api/large"));
  ASSERT_EQ(large.status, 200);
  ASSERT_GT(large.body.size(), 1'200'000u);
  // The loop has finished with the large answer by the time it has served
  // another request after it.
  const auto small = corvix::testing::raw_exchange(served.port(), corvix::testing::http_request("GET", "/api/small"));
  ASSERT_EQ(small.status, 200);
  EXPECT_EQ(large_frees_on_a_loop.load(), 0);
}

}  // namespace
}  // namespace corvix::web
