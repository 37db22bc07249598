/*
 * Checks three liveness probes: whether a process id is running, whether the backend's health
 * endpoint answers 200, and whether a loopback port accepts a connection. On Windows the process
 * probe runs tasklist through FakeSystem's runner, which the WindowsProbe fixture scripts.
 * Elsewhere it sends signal 0, which shows up in system->signals and can be made to fail through
 * signal_refusal. The HTTP and port probes face real loopback servers: LoopbackServer for HTTP,
 * RawListener for raw bytes or silence.
 */
#include <netinet/in.h>
#include <signal.h>

#include <cerrno>

#include "dev_fixture.h"
#include "testing/loopback_server.h"

namespace corvix::app::services::dev::testing {
namespace {

using corvix::testing::LoopbackServer;

struct WindowsProbe : ::testing::Test {
  ServiceWorld world;
  WindowsProbe() { world.system->is_windows = true; }
  // Every later command returns `out` with `exit_code`; the lambda holds its own copies of both.
  void answer(std::string out, int exit_code = 0) {
    world.system->runner = [out, exit_code](const support::ProcessOptions&) {
      return support::ProcessResult{.exit_code = exit_code, .out = out, .err = ""};
    };
  }
};

TEST_F(WindowsProbe, AsksTasklistForExactlyThatIdUnderFiveSeconds) {
  answer("\"node.exe\",\"42\",\"Console\",\"1\",\"51,200 K\"\r\n");
  EXPECT_TRUE(world.service._is_process_running(42));
  ASSERT_EQ(world.system->runs.size(), 1u);
  const auto& run = world.system->runs[0];
  // The filter names the exact id and asks for CSV without a header, so the answer is read field
  // by field.
  EXPECT_EQ(run.argv, (std::vector<std::string>{"tasklist", "/FI", "PID eq 42", "/FO", "CSV", "/NH"}));
  EXPECT_EQ(run.timeout, std::chrono::duration<double>(5));
  EXPECT_TRUE(run.text);
  EXPECT_FALSE(run.input);
}

TEST_F(WindowsProbe, MatchesTheWholeSecondFieldOnly) {
  // Only the second CSV field, trimmed, must equal the id. So 420, 4 and 042 fail, the notice text
  // and empty output mean not running, a match on any one of several lines counts, and undecodable
  // bytes in the name do not stop a match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\"a.exe\",\"42\"", true},
      {"\"a.exe\",\" 42 \",\"Console\"", true},
      {"\"a.exe\",\"420\"", false},
      {"\"a.exe\",\"4\"", false},
      {"\"a.exe\",\"042\"", false},
      {"INFO: No tasks are running which match the specified criteria.", false},
      {"", false},
      {"\"a.exe\",\"7\"\r\n\"b.exe\",\"42\"\r\n", true},
      {"\"\xff\xfe\x80.exe\",\"42\"", true},
  };
  for (const auto& [out, running] : cases) {
    answer(out);
    EXPECT_EQ(world.service._is_process_running(42), running) << out;
  }
}

// A non-zero exit, a spawn failure and a timeout all mean false, never an error.
TEST_F(WindowsProbe, AFailedQueryMeansNotRunning) {
  answer("\"a.exe\",\"42\"", 1);
  EXPECT_FALSE(world.service._is_process_running(42));
  world.system->runner = [](const support::ProcessOptions&) -> support::ProcessResult {
    throw support::SpawnError(ENOENT, "no tasklist");
  };
  EXPECT_FALSE(world.service._is_process_running(42));
  world.system->runner = [](const support::ProcessOptions&) -> support::ProcessResult {
    throw support::ProcessTimeout(std::chrono::seconds(5));
  };
  EXPECT_FALSE(world.service._is_process_running(42));
}

// Zero and negative ids are answered without a command or a signal; kill would take these as
// process groups rather than one process.
TEST(ProcessProbe, IdsOfZeroOrBelowAreNeverQueried) {
  for (const bool windows : {false, true}) {
    ServiceWorld world;
    world.system->is_windows = windows;
    EXPECT_FALSE(world.service._is_process_running(0));
    EXPECT_FALSE(world.service._is_process_running(-5));
    EXPECT_TRUE(world.system->runs.empty());
    EXPECT_TRUE(world.system->signals.empty());
  }
}

TEST(ProcessProbe, SignalZeroTellsLiveAndForeignProcessesFromGoneOnes) {
  ServiceWorld world;
  EXPECT_TRUE(world.service._is_process_running(::getpid()));
  // Signal 0 checks that the process exists without delivering anything.
  EXPECT_EQ(world.system->signals.back(), std::make_pair(static_cast<long long>(::getpid()), 0));

  // Ended but not yet collected: it still exists.
  support::ChildProcess child({.argv = {"/bin/true"}});
  ASSERT_TRUE(corvix::testing::process_gone_soon(child.pid()));
  // A child that has ended but not been reaped still counts until wait collects it.
  EXPECT_TRUE(world.service._is_process_running(child.pid()));
  child.wait();
  EXPECT_FALSE(world.service._is_process_running(child.pid()));

  // Another user's process refuses the signal, yet exists.
  world.system->signal_refusal = [](long long, int) -> std::optional<int> { return EPERM; };
  EXPECT_TRUE(world.service._is_process_running(12345));
  world.system->signal_refusal = [](long long, int) -> std::optional<int> { return EINVAL; };
  EXPECT_FALSE(world.service._is_process_running(12345));
}

TEST(ProcessProbe, AnIdBeyondTheProcessCallsNamesNoProcess) {
  ServiceWorld world;
  // 2^40 is beyond any process id, so the probe answers false before any signal is sent.
  EXPECT_FALSE(world.service._is_process_running(1LL << 40));
  EXPECT_TRUE(world.system->signals.empty());
}

// Answers the health path with `status` and starts the server, returning it so a call can be
// chained.
LoopbackServer& health_server(LoopbackServer& server, int status) {
  server.http().Get("/__vantry_healthz", [status](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content("ok", "text/plain");
  });
  server.start();
  return server;
}

TEST(BackendProbe, OnlyTwoHundredOnTheHealthEndpointIsReady) {
  ServiceWorld world;
  const std::vector<std::pair<int, bool>> cases = {{200, true}, {204, false}, {301, false}, {404, false}, {503, false}};
  for (const auto& [status, ready] : cases) {
    LoopbackServer server;
    health_server(server, status);
    EXPECT_EQ(world.service._is_backend_ready(server.port()), ready) << status;
    EXPECT_EQ(server.requests(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port()) +
                                                          " /__vantry_healthz"});
  }
}

TEST(BackendProbe, NothingListeningOrNoHttpAnswerIsNotReady) {
  ServiceWorld world;
  EXPECT_FALSE(world.service._is_backend_ready(closed_port()));
  RawListener closes("");
  // In turn, a listener that closes at once, one speaking another protocol, and a four-digit
  // status code all fail; a bare HTTP/1.0 200 with no reason phrase counts as ready.
  EXPECT_FALSE(world.service._is_backend_ready(closes.port()));
  RawListener ssh("SSH-2.0-OpenSSH_9.2\r\n", 2000ms);
  EXPECT_FALSE(world.service._is_backend_ready(ssh.port()));
  RawListener garbled("HTTP/1.1 2000 OK\r\n\r\n", 2000ms);
  EXPECT_FALSE(world.service._is_backend_ready(garbled.port()));
  RawListener bare("HTTP/1.0 200\r\n\r\n", 2000ms);
  EXPECT_TRUE(world.service._is_backend_ready(bare.port()));
  for (const long long port : {0LL, -1LL, 65536LL, 1LL << 40}) EXPECT_FALSE(world.service._is_backend_ready(port));
}

TEST(BackendProbe, AServerThatNeverAnswersIsNotReadyAfterASecond) {
  ServiceWorld world;
  RawListener silent("", 3000ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(world.service._is_backend_ready(silent.port()));
  const auto took = std::chrono::steady_clock::now() - start;
  // The probe gives up on silence after about a second: at least 900 ms and under 2 s.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2000ms);
}

TEST(BackendProbe, ProxySettingsOfTheEnvironmentAreNeverUsed) {
  LoopbackServer proxy;
  proxy.http().Get(R"(.*)", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
  proxy.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Every proxy variable points at a live server and no_proxy is empty. The probe must still
  // connect directly, so the closed port fails and the proxy sees no request.
  corvix::testing::ScopedEnv a("http_proxy", url), b("HTTP_PROXY", url), c("all_proxy", url), d("no_proxy", "");
  ServiceWorld world;
  EXPECT_FALSE(world.service._is_backend_ready(closed_port()));
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(PortProbe, ConnectsOnlyToAnIpv4LoopbackListener) {
  ServiceWorld world;
  RawListener listener;
  EXPECT_TRUE(world.service._is_port_open(listener.port()));
  EXPECT_FALSE(world.service._is_port_open(closed_port()));
  for (const long long port : {0LL, 65536LL}) EXPECT_FALSE(world.service._is_port_open(port));

  // A listener on the IPv6 loopback address alone does not count.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int only = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // If ::1 cannot be bound or listened on, the check is skipped.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0) {
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    EXPECT_FALSE(world.service._is_port_open(ntohs(address.sin6_port)));
  }
  ::close(fd);
}

}  // namespace
}  // namespace corvix::app::services::dev::testing
