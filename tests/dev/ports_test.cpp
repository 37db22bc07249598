/*
 * Checks how the dev service validates ports, scans for free ones and probes a single port.
 * ScriptedPorts answers the single-port probe from a busy set and logs each probe in order. That
 * lets the Ports fixture assert both the ports chosen and the exact probes made. The last test
 * uses the real bind probe instead.
 */
#include "dev_fixture.h"

namespace corvix::app::services::dev::testing {
namespace {

// Port probes against a fixed set of busy ports, recorded, so that the
// scans never touch the real default ports of this shared machine.
class ScriptedPorts : public TestService {
 public:
  using TestService::TestService;
  std::set<long long> busy;
  std::vector<long long> probed;

 protected:
  // Logs before answering, so tests can see the order and number of probes, including when there
  // are none.
  bool _is_port_available(long long port) override {
    probed.push_back(port);
    return !busy.count(port);
  }
};

struct Ports : ::testing::Test {
  ScriptedPorts service{DevServiceOptions{.system = std::make_shared<FakeSystem>()}};
};

TEST_F(Ports, ValidationChecksTheRangeBackendFirstThenEquality) {
  struct Case {
    std::optional<long long> backend, frontend;
    std::optional<std::string> message;
  };
  // A nullopt message means the input is valid. The rows show that the range is checked before
  // equality and the backend before the frontend, as {0, 70000} blames the backend.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {65535, 1, std::nullopt},
      {std::nullopt, 9000, std::nullopt},
      {0, 70000, "后端端口必须在 1~65535 之间。"},
      {8035, 65536, "前端端口必须在 1~65535 之间。"},
      {-1, std::nullopt, "后端端口必须在 1~65535 之间。"},
      {9000, 9000, "后端和前端不能使用同一个端口。"},
  };
  for (const auto& c : cases) {
    if (!c.message) {
      EXPECT_NO_THROW(service._validate_ports(c.backend, c.frontend));
      continue;
    }
    const auto error = app_error_of([&] { service._validate_ports(c.backend, c.frontend); });
    EXPECT_EQ(error.code(), "APP-DEV-ARGUMENT");
    EXPECT_EQ(error.message(), *c.message);
    EXPECT_FALSE(error.fix_hint());
  }
  // Validation never probes.
  EXPECT_TRUE(service.probed.empty());
}

TEST_F(Ports, DefaultsAreProbedOnceEach) {
  EXPECT_EQ(service._select_ports(std::nullopt, std::nullopt), std::make_pair(8035LL, 5173LL));
  EXPECT_EQ(service.probed, (std::vector<long long>{8035, 5173}));
}

TEST_F(Ports, AnOccupiedDefaultGivesTheNextPort) {
  service.busy = {8035, 5173, 5174};
  // With 8035 busy the backend moves to 8036; the frontend skips 5173 and 5174 and lands on 5175.
  EXPECT_EQ(service._select_ports(std::nullopt, std::nullopt), std::make_pair(8036LL, 5175LL));
}

TEST_F(Ports, PortsTakenByThisSelectionAreSkippedWithoutAProbe) {
  // The given frontend 8035 is probed. The backend scan then skips 8035 without a probe, since
  // this selection already took it, and probes 8036.
  EXPECT_EQ(service._select_ports(std::nullopt, 8035), std::make_pair(8036LL, 8035LL));
  EXPECT_EQ(service.probed, (std::vector<long long>{8035, 8036}));
  service.probed.clear();
  EXPECT_EQ(service._select_ports(5173, std::nullopt), std::make_pair(5173LL, 5174LL));
  EXPECT_EQ(service.probed, (std::vector<long long>{5173, 5174}));
}

TEST_F(Ports, ABusyGivenPortIsAnErrorNeverAScan) {
  service.busy = {9000, 9001};
  auto error = app_error_of([&] { service._select_ports(9000, 9001); });
  EXPECT_EQ(error.code(), "APP-DEV-PORT");
  EXPECT_EQ(error.message(), "端口 9000 已被占用或无法绑定。");
  EXPECT_FALSE(error.fix_hint());
  // The busy backend fails at once, so the frontend is never probed.
  EXPECT_EQ(service.probed, std::vector<long long>{9000});
}

TEST_F(Ports, AnExhaustedScanNamesItsRangeWithAFixHint) {
  // Fills the whole 100-port window 8035..8134, so the scan ends after 100 probes.
  for (long long p = 8035; p < 8135; ++p) service.busy.insert(p);
  auto error = app_error_of([&] { service._select_ports(std::nullopt, std::nullopt); });
  EXPECT_EQ(error.code(), "APP-DEV-PORT");
  EXPECT_EQ(error.message(), "未在 8035~8134 范围内找到空闲端口。");
  EXPECT_EQ(error.fix_hint(), "请释放本地端口，或通过 --backend-port/--frontend-port 显式指定端口。");
  EXPECT_EQ(service.probed.size(), 100u);

  service.probed.clear();
  service.busy = {65500, 65535};
  error = app_error_of([&] { service._find_available_port(65535, {}); });
  EXPECT_EQ(error.message(), "未在 65535~65535 范围内找到空闲端口。");
  // The scan stops at 65535, and ports in the second argument count as taken, so 65470 is skipped
  // in favour of 65471.
  EXPECT_EQ(service._find_available_port(65470, {65470}), 65471);

  service.probed.clear();
  error = app_error_of([&] { service._find_available_port(70000, {}); });
  // A start above 65535 gives an empty range, which the message still names, and no probe is made.
  EXPECT_EQ(error.message(), "未在 70000~65535 范围内找到空闲端口。");
  EXPECT_TRUE(service.probed.empty());
}

TEST(PortAvailability, ABoundPortIsUnavailableAndTheProbeHoldsNothing) {
  ServiceWorld world;
  {
    RawListener taken;
    EXPECT_FALSE(world.service._is_port_available(taken.port()));
  }
  const int port = closed_port();
  EXPECT_TRUE(world.service._is_port_available(port));
  // The probe's socket is gone: the port binds again at once.
  EXPECT_TRUE(world.service._is_port_available(port));
  for (const long long bad : {0LL, 65536LL}) EXPECT_FALSE(world.service._is_port_available(bad));
}

}  // namespace
}  // namespace corvix::app::services::dev::testing
