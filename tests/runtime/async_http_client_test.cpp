#include "corvix/support/async_http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <new>
#include <optional>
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

// The share of a burst's time for which the loop may answer a timer late,
// not counting the time it waited for a processor: a busy machine delays the
// loop, and the scheduler says by how much. A loop that blocked on a reply
// for the 20 ms it takes, even once in a round of replies, is late for half
// the burst or more; a sound one, with four processes spinning on the two
// cores it runs on, for a tenth at most (an eighth under the thread
// sanitizer). The unoptimised build with the address sanitizer spends about
// as long on a round of replies as a blocked loop would, so promptness is
// judged in the other builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::optional<double> late_share_allowed;
#else
constexpr std::optional<double> late_share_allowed = 1.0 / 3;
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

Task<Outcome> fetch(AsyncHttpClient& client, std::string url, AsyncHttpTimeouts timeouts,
                    std::optional<std::uint64_t> max_body_bytes = std::nullopt) {
  AsyncHttpRequest request;
  request.url = std::move(url);
  request.timeouts = timeouts;
  request.max_body_bytes = max_body_bytes;
  Outcome outcome;
  try {
    HttpResponse reply = co_await client.send(std::move(request));
    outcome.status = reply.status;
  } catch (const HttpTimeoutError& e) {
    outcome.error = e.phase() == Phase::connect ? "connect time-out"
                    : e.phase() == Phase::read  ? "read time-out"
                    : e.phase() == Phase::pool  ? "pool time-out"
                                                : "total time-out";
  } catch (const HttpReplyTooLarge& e) {
    outcome.error = "too large";
  } catch (const HttpError& e) {
    outcome.error = std::string("transport: ") + e.what();
  } catch (const std::bad_alloc&) {
    outcome.error = "out of memory";
  }
  co_return outcome;
}

// `request`, counting its end in `answered` however it ends.
Task<Outcome> counted(Task<Outcome> request, int& answered) {
  struct Count {
    int& answered;
    ~Count() { ++answered; }
  } count{answered};
  co_return co_await std::move(request);
}

// How long the calling thread has waited for a processor so far (runnable,
// not running), as the scheduler counts it; nothing where it keeps no count.
std::optional<std::chrono::nanoseconds> time_waiting_for_a_processor() {
  std::ifstream stats("/proc/thread-self/schedstat");
  long long running = 0, waiting = 0;
  if (!(stats >> running >> waiting)) return std::nullopt;
  return std::chrono::nanoseconds(waiting);
}

// How promptly the loop answered a timer: `late` of `elapsed`, in `samples`.
struct Promptness {
  std::chrono::microseconds late{0};
  std::chrono::microseconds elapsed{0};
  int samples = 0;
};

TEST_F(AsyncHttpClientTest, TwoHundredRequestsShareTwentyConnectionsAndTheLoopStaysPrompt) {
  using std::chrono::steady_clock;
  AsyncHttpClient client({.max_connections = 20, .max_idle_connections = 10, .idle_expiry = 30s});
  auto burst = [&]() -> Task<Promptness> {
    int answered = 0;
    std::vector<TaskHandle<Outcome>> requests;
    for (int i = 0; i < 200; ++i)
      requests.push_back(spawn(counted(fetch(client, server_.url("/delay/20"), {}), answered)));
    // The first wait covers the start of all 200 requests, the loop's own
    // work; from then on, as long as replies come in, the loop must answer a
    // 1 ms timer on time, within 2 ms.
    co_await sleep_for(1ms);
    Promptness promptness;
    const auto from = steady_clock::now();
    while (answered < 200) {
      const auto waited_before = time_waiting_for_a_processor();
      const auto start = steady_clock::now();
      co_await sleep_for(1ms);
      auto late = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - start - 1ms);
      if (const auto waited = time_waiting_for_a_processor(); waited && waited_before)
        late -= std::chrono::duration_cast<std::chrono::microseconds>(*waited - *waited_before);
      if (late > 2ms) promptness.late += late;
      ++promptness.samples;
    }
    promptness.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - from);
    for (auto& request : requests) {
      const Outcome outcome = co_await request.join();
      EXPECT_EQ(outcome.status, 200) << outcome.error;
    }
    co_return promptness;
  };
  const Promptness promptness = loop_.run(burst());
  EXPECT_EQ(server_.requests(), 200);
  EXPECT_LE(server_.most_open(), 20);
  EXPECT_LE(server_.accepted(), 20);
  if (!late_share_allowed) return;
  // The burst takes ten rounds of 20 ms replies at the least.
  EXPECT_GE(promptness.samples, 20) << "the loop answered the timer too seldom while the replies came in";
  EXPECT_LE(promptness.late.count(), *late_share_allowed * promptness.elapsed.count())
      << "the loop answered late for " << promptness.late.count() / 1000 << " ms of "
      << promptness.elapsed.count() / 1000 << " ms";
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

TEST_F(AsyncHttpClientTest, TheTotalLimitEndsARequestHoweverItsReplyTrickles) {
  AsyncHttpClient client({.max_connections = 1});
  // A byte every 20 ms never lets the read time-out strike.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop_.run(fetch(client, server_.url("/drip/100/20"), {.read = 200ms, .total = 300ms})).error,
            "total time-out");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  // The wait for a connection counts too.
  // The drip above was the server's first request: the hanging one holds
  // the only connection once the server has seen a second.
  auto hanging = loop_.spawn(fetch(client, server_.url("/hang"), {.read = 10s}));
  ASSERT_TRUE(eventually([&] { return server_.requests() == 2; }));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop_.run(fetch(client, server_.url("/ok"), {.pool = 10s, .total = 100ms})).error, "total time-out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  hanging.cancel();
  EXPECT_THROW(hanging.wait(), Cancelled);
  // A reply within the limit is whole.
  EXPECT_EQ(loop_.run(fetch(client, server_.url("/drip/3/10"), {.total = 2s})).status, 200);
}

// A reply that has all arrived is not taken in at one go: libcurl would
// read on while its socket has data, megabytes in one call, and the loop
// would serve nobody meanwhile. Between its pieces the loop runs whatever
// else waits: here a task that counts its turns.
TEST_F(AsyncHttpClientTest, AReplyThatHasArrivedIsTakenInTurnsWithTheLoopsOtherWork) {
  AsyncHttpClient client(AsyncHttpClientOptions{});
  constexpr std::size_t size = 2 * 1024 * 1024;
  auto fetch_bulk = [&]() -> Task<std::string> {
    AsyncHttpRequest request;
    request.url = server_.url("/bulk/" + std::to_string(size));
    HttpResponse reply = co_await client.send(std::move(request));
    co_return std::move(reply.body);
  };
  auto fetching = loop_.spawn(fetch_bulk());
  // The loop is held while the server writes the whole reply, so that all
  // of it waits in the socket once the client reads on.
  for (int i = 0; i < 2000 && server_.requests() == 0; ++i) std::this_thread::sleep_for(1ms);
  auto hold = [this]() -> Task<void> {
    for (int i = 0; i < 2000 && !server_.bulk_sent(); ++i) std::this_thread::sleep_for(1ms);
    co_return;
  };
  loop_.spawn(hold());
  int turns = 0;
  auto count_turns = [&]() -> Task<void> {
    while (!fetching.done()) {
      co_await runtime::yield_now();
      ++turns;
    }
  };
  loop_.run(count_turns());
  ASSERT_TRUE(server_.bulk_sent());
  const std::string body = fetching.wait();
  ASSERT_EQ(body.size(), size);
  for (std::size_t i = 0; i < body.size(); i += 4099) ASSERT_EQ(body[i], static_cast<char>('0' + i % 10)) << i;
  // In pieces of at most 64 KiB, 32 turns at least; read at one go, two or
  // three.
  EXPECT_GE(turns, 16);
}

TEST_F(AsyncHttpClientTest, ABodyPastItsLimitFailsTheRequestAtOnce) {
  AsyncHttpClient client({.max_body_bytes = 1 << 20});
  struct Case {
    std::string path;
    std::optional<std::uint64_t> limit;  // null: the client's
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"/ok", 2, {.status = 200}},
      {"/ok", 1, {.error = "too large"}},
      // About 16 KiB on the wire: the limit counts what it decodes to.
      {"/gzip/16777216", 64 * 1024, {.error = "too large"}},
      {"/gzip/16777216", std::nullopt, {.error = "too large"}},
      // Whole, and soon: what libcurl decodes is taken as it comes, not
      // held back and copied again at each turn.
      {"/gzip/4194304", 8 << 20, {.status = 200}},
      // An announced length past the limit is refused at its first byte.
      {"/endless/length", std::nullopt, {.error = "too large"}},
      {"/endless/chunked", std::nullopt, {.error = "too large"}},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = loop_.run(fetch(client, server_.url(c.path), {.read = 10s}, c.limit));
    EXPECT_EQ(outcome.status, c.expected.status) << c.path << " " << outcome.error;
    EXPECT_EQ(outcome.error, c.expected.error) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.path;
  }
  // The refused replies took their connections with them.
  EXPECT_TRUE(eventually([&] { return server_.open_now() <= 1; }));
  EXPECT_EQ(loop_.run(fetch(client, server_.url("/ok"), {})).status, 200);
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

// The process's address space now, in bytes.
std::uint64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// In a child process limited to `headroom` bytes of address space beyond
// what it holds at the start: the outcome of a request for `path`, or
// "hung" when the request has not ended after 20 seconds.
std::string outcome_under_memory_limit(const CountingHttpServer& server, const std::string& path,
                                       std::optional<std::uint64_t> max_body_bytes, std::uint64_t headroom) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::alarm(20);
    // One heap for every thread: no arena of its own reserves address
    // space, so the reply is what runs into the limit.
    ::mallopt(M_ARENA_MAX, 1);
    const rlimit limit{address_space_in_use() + headroom, address_space_in_use() + headroom};
    ::setrlimit(RLIMIT_AS, &limit);
    std::string text;
    {
      EventLoop loop({.blocking_threads = 1});
      AsyncHttpClient client;
      const Outcome outcome = loop.run(fetch(client, server.url(path), {.read = 30s}, max_body_bytes));
      text = outcome.error.empty() ? "status " + std::to_string(outcome.status) : outcome.error;
    }
    [[maybe_unused]] const ssize_t written = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "hung";
  return text;
}

TEST(AsyncHttpClientMemory, RunningOutOfMemoryFailsTheRequestInsteadOfHangingIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory leaves no room for an address-space limit";
#endif
  corvix::testing::NoProxy no_proxy;
  CountingHttpServer server;
  struct Case {
    const char* path;
    std::optional<std::uint64_t> limit;
    const char* expected;
  };
  const Case cases[] = {
      // The body's limit ends an endless reply before the memory does; the
      // client's default refuses an announced length past it at once.
      {"/endless/chunked", 8ull << 20, "too large"},
      {"/endless/length", std::nullopt, "too large"},
      // A limit beyond the memory: the allocation that fails ends the
      // request with std::bad_alloc.
      {"/endless/chunked", 1ull << 40, "out of memory"},
      {"/endless/length", 1ull << 40, "out of memory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_under_memory_limit(server, c.path, c.limit, 128ull << 20), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace corvix::support
