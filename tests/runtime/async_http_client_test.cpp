#include "corvix/support/async_http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvix/support/runtime/event_loop.h"
#include "counting_http_server.h"
#include "testing/loopback_server.h"
#include "testing/loopback_socket.h"

namespace corvix::support {
namespace {

using namespace std::chrono_literals;
using corvix::testing::CountingHttpServer;
using runtime::Cancelled;
using runtime::EventLoop;
using runtime::sleep_for;
using runtime::spawn;
using runtime::Task;
using runtime::TaskHandle;
using Phase = HttpTimeoutError::Phase;

// Sanitizers slow every step down; the loop's own promptness is measured in
// the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto timer_tolerance = 60ms;
#else
constexpr auto timer_tolerance = 10ms;
#endif

class AsyncHttpClientTest : public ::testing::Test {
 protected:
  // Polls `condition` on the loop for up to `limit`.
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 2000ms) {
    auto poll = [&]() -> Task<bool> {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!condition()) {
        if (std::chrono::steady_clock::now() > until) co_return false;
        co_await sleep_for(2ms);
      }
      co_return true;
    };
    return loop_.run(poll());
  }

  corvix::testing::NoProxy no_proxy_;
  CountingHttpServer server_;
  EventLoop loop_;
};

// What one request ended with: the status, or the error's kind.
struct Outcome {
  int status = 0;
  std::string error;
};

Task<Outcome> fetch(AsyncHttpClient& client, std::string url, AsyncHttpTimeouts timeouts) {
  AsyncHttpRequest request;
  request.url = std::move(url);
  request.timeouts = timeouts;
  Outcome outcome;
  try {
    HttpResponse reply = co_await client.send(std::move(request));
    outcome.status = reply.status;
  } catch (const HttpTimeoutError& e) {
    outcome.error = e.phase() == Phase::connect ? "connect time-out"
                    : e.phase() == Phase::read  ? "read time-out"
                                                : "pool time-out";
  } catch (const HttpError& e) {
    outcome.error = std::string("transport: ") + e.what();
  }
  co_return outcome;
}

TEST_F(AsyncHttpClientTest, TwoHundredRequestsShareTwentyConnectionsAndTheLoopStaysPrompt) {
  AsyncHttpClient client({.max_connections = 20, .max_idle_connections = 10, .idle_expiry = 30s});
  auto burst = [&]() -> Task<std::vector<std::chrono::microseconds>> {
    std::vector<TaskHandle<Outcome>> requests;
    for (int i = 0; i < 200; ++i) requests.push_back(spawn(fetch(client, server_.url("/delay/20"), {})));
    // While they are in flight, the loop must answer a timer on time.
    std::vector<std::chrono::microseconds> lateness;
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      co_await sleep_for(5ms);
      lateness.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start - 5ms));
    }
    EXPECT_LT(server_.requests(), 200) << "the burst ended before the timer was measured";
    for (auto& request : requests) {
      const Outcome outcome = co_await request.join();
      EXPECT_EQ(outcome.status, 200) << outcome.error;
    }
    co_return lateness;
  };
  auto lateness = loop_.run(burst());
  EXPECT_EQ(server_.requests(), 200);
  EXPECT_LE(server_.most_open(), 20);
  EXPECT_LE(server_.accepted(), 20);
  // The worst sample may be a scheduling hiccup of a busy machine.
  std::sort(lateness.begin(), lateness.end());
  EXPECT_LE(lateness[lateness.size() - 2], timer_tolerance);
}

TEST_F(AsyncHttpClientTest, AServerThatNeverAnswersGivesTheReadTimeOut) {
  AsyncHttpClient client;
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = loop_.run(fetch(client, server_.url("/hang"), {.read = 100ms}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.error, "read time-out");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(AsyncHttpClientTest, AReplyThatKeepsComingIsNeverCut) {
  AsyncHttpClient client;
  auto drip = [&]() -> Task<std::string> {
    AsyncHttpRequest request;
    request.url = server_.url("/drip/5/40");
    request.timeouts = AsyncHttpTimeouts{.read = 150ms};
    HttpResponse reply = co_await client.send(std::move(request));
    co_return reply.body;
  };
  // 200 ms in all, never 150 ms without a byte.
  EXPECT_EQ(loop_.run(drip()), "xxxxx");
}

TEST_F(AsyncHttpClientTest, CancellingARequestInFlightAbortsItAndFreesItsConnection) {
  AsyncHttpClient client({.max_connections = 1, .timeouts = {.read = 10s, .pool = 5s}});
  auto hanging = loop_.spawn(fetch(client, server_.url("/hang"), {.read = 10s, .pool = 5s}));
  ASSERT_TRUE(eventually([&] { return server_.requests() == 1; }));
  const auto cancelled_at = std::chrono::steady_clock::now();
  hanging.cancel();
  EXPECT_THROW(hanging.wait(), Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 500ms);
  // The server sees the connection go at once.
  EXPECT_TRUE(eventually([&] { return server_.open_now() == 0; }, 1000ms));
  // The one place in the pool is free again.
  const auto next_at = std::chrono::steady_clock::now();
  EXPECT_EQ(loop_.run(fetch(client, server_.url("/ok"), {})).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - next_at, 1000ms);
}

TEST_F(AsyncHttpClientTest, ARequestWaitsForAFreeConnectionOnlyThePoolTimeOut) {
  AsyncHttpClient client({.max_connections = 1});
  auto hanging = loop_.spawn(fetch(client, server_.url("/hang"), {.read = 10s}));
  ASSERT_TRUE(eventually([&] { return server_.requests() == 1; }));
  EXPECT_EQ(loop_.run(fetch(client, server_.url("/ok"), {.pool = 50ms})).error, "pool time-out");
  hanging.cancel();
  EXPECT_THROW(hanging.wait(), Cancelled);
}

TEST_F(AsyncHttpClientTest, ACancelledWaitingRequestLeavesTheQueue) {
  AsyncHttpClient client({.max_connections = 1});
  auto first = loop_.spawn(fetch(client, server_.url("/delay/100"), {}));
  auto second = loop_.spawn(fetch(client, server_.url("/ok"), {}));
  auto third = loop_.spawn(fetch(client, server_.url("/ok"), {}));
  loop_.run(sleep_for(20ms));
  second.cancel();
  EXPECT_THROW(second.wait(), Cancelled);
  EXPECT_EQ(first.wait().status, 200);
  EXPECT_EQ(third.wait().status, 200);
  EXPECT_EQ(server_.requests(), 2);
}

TEST_F(AsyncHttpClientTest, ConnectionsAreReusedAndIdleOnesBeyondTheLimitAreClosed) {
  AsyncHttpClient client({.max_connections = 4, .max_idle_connections = 1, .idle_expiry = 30s});
  auto sequential = [&]() -> Task<void> {
    const AsyncHttpTimeouts defaults;
    for (int i = 0; i < 3; ++i) EXPECT_EQ((co_await fetch(client, server_.url("/ok"), defaults)).status, 200);
  };
  loop_.run(sequential());
  EXPECT_EQ(server_.accepted(), 1);

  auto parallel = [&]() -> Task<void> {
    std::vector<TaskHandle<Outcome>> requests;
    for (int i = 0; i < 4; ++i) requests.push_back(spawn(fetch(client, server_.url("/delay/50"), {})));
    for (auto& request : requests) EXPECT_EQ((co_await request.join()).status, 200);
  };
  loop_.run(parallel());
  EXPECT_EQ(server_.accepted(), 4);
  // Three of the four go back over the limit of one kept idle.
  EXPECT_TRUE(eventually([&] { return server_.open_now() == 1; }));
  EXPECT_EQ(loop_.run(fetch(client, server_.url("/ok"), {})).status, 200);
  EXPECT_EQ(server_.accepted(), 4);
}

TEST_F(AsyncHttpClientTest, AnIdleConnectionIsClosedAfterTheIdleExpiry) {
  AsyncHttpClient client({.idle_expiry = 100ms});
  EXPECT_EQ(loop_.run(fetch(client, server_.url("/ok"), {})).status, 200);
  const auto idle_from = std::chrono::steady_clock::now();
  EXPECT_EQ(server_.open_now(), 1);
  EXPECT_TRUE(eventually([&] { return server_.open_now() == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 90ms);
  EXPECT_EQ(loop_.run(fetch(client, server_.url("/ok"), {})).status, 200);
  EXPECT_EQ(server_.accepted(), 2);
}

TEST_F(AsyncHttpClientTest, RedirectsComeBackAsReplies) {
  AsyncHttpClient client;
  auto get = [&]() -> Task<HttpResponse> { co_return co_await client.get(server_.url("/redirect")); };
  const HttpResponse reply = loop_.run(get());
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("location"), "/ok");
  EXPECT_EQ(reply.body, "moved");
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(AsyncHttpClientTest, TheRequestGoesOutAsGiven) {
  AsyncHttpClient client;
  auto post = [&]() -> Task<std::string> {
    AsyncHttpRequest request;
    request.method = "POST";
    request.url = server_.url("/echo?x=1");
    request.query = {{"api key", "a&b=c"}, {"n", "中"}};
    request.headers = {{"X-Session-Id", "s-1"}, {"Content-Type", "application/json"}};
    request.body = R"({"a":1})";
    HttpResponse reply = co_await client.send(std::move(request));
    co_return reply.body;
  };
  const std::string echoed = loop_.run(post());
  EXPECT_EQ(echoed.substr(0, echoed.find("\r\n")), "POST /echo?x=1&api%20key=a%26b%3Dc&n=%E4%B8%AD HTTP/1.1");
  EXPECT_NE(echoed.find("\r\nX-Session-Id: s-1\r\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("\r\nContent-Length: 7\r\n"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("Expect:"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.substr(echoed.size() - 7), R"({"a":1})");
}

TEST_F(AsyncHttpClientTest, TransportFailuresAreHttpErrors) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(corvix::testing::unused_loopback_port()) + "/";
  AsyncHttpClient client;
  for (const std::string& url : {refused, std::string("ftp://127.0.0.1/file"), std::string("not a url")}) {
    const Outcome outcome = loop_.run(fetch(client, url, {}));
    EXPECT_EQ(outcome.error.rfind("transport: ", 0), 0u) << url << ": " << outcome.error;
  }
}

TEST_F(AsyncHttpClientTest, AConnectionThatCannotBeSetUpGivesTheConnectTimeOut) {
  // A listener whose accept queue is full drops further connection attempts.
  corvix::testing::LoopbackListener listener(0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  AsyncHttpClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = loop_.run(fetch(client, url, {.connect = 100ms}));
  EXPECT_EQ(outcome.error, "connect time-out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  for (int filler : fillers) ::close(filler);
}

TEST_F(AsyncHttpClientTest, AClientServesTheTasksOfOneLoopOnly) {
  AsyncHttpClient client;
  EXPECT_EQ(loop_.run(fetch(client, server_.url("/ok"), {})).status, 200);
  EventLoop other;
  EXPECT_THROW(other.run(fetch(client, server_.url("/ok"), {})), std::logic_error);
}

TEST(AsyncHttpClientTls, VerifiesTheCertificateOfTheRealHostName) {
  corvix::testing::NoProxy no_proxy;
  corvix::testing::LoopbackServer server({"verify.example.cn"});
  server.http().Get("/hello",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  server.start();
  EventLoop loop;
  AsyncHttpClient trusting(
      {.test_hooks = {.ca_file = server.ca_file(), .connect_to = {server.connect_to("verify.example.cn", 443)}}});
  EXPECT_EQ(loop.run(fetch(trusting, "https://verify.example.cn/hello", {})).status, 200);
  // Without the throw-away authority the same server is refused.
  AsyncHttpClient strict({.test_hooks = {.connect_to = {server.connect_to("verify.example.cn", 443)}}});
  EXPECT_EQ(loop.run(fetch(strict, "https://verify.example.cn/hello", {})).error.rfind("transport: ", 0), 0u);
}

TEST(AsyncHttpClientLifetime, AClientMayOutliveItsLoop) {
  corvix::testing::NoProxy no_proxy;
  CountingHttpServer server;
  AsyncHttpClient client;
  {
    EventLoop loop;
    EXPECT_EQ(loop.run(fetch(client, server.url("/ok"), {})).status, 200);
    EXPECT_EQ(server.open_now(), 1);
  }
  // The loop took the client's connection with it.
  for (int i = 0; i < 100 && server.open_now() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.open_now(), 0);
  // A later loop may use it.
  EventLoop later;
  EXPECT_EQ(later.run(fetch(client, server.url("/ok"), {})).status, 200);
}

}  // namespace
}  // namespace corvix::support
