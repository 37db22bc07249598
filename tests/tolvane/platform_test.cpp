/*
 * Tests how the service names the platform and works out the native CPU architecture. Platform
 * names come from lower-casing the configured system name, with Darwin as macos and an empty name
 * replaced by the host's. The architecture comes from the machine string, and on Windows from the
 * PROCESSOR_ARCHITEW6432 and PROCESSOR_ARCHITECTURE variables. MacProbe writes a fake sysctl under
 * a fixed root that logs each call's arguments, so tests can see which queries a Mac detection
 * makes and when it reports translation.
 */
#include <gtest/gtest.h>

#include "tolvane_fixture.h"

namespace corvix::app::services::tolvane {
namespace {

using testing::OpenTolvane;
using corvix::testing::TempDir;
using corvix::testing::write_script;

TEST(PlatformName, FollowsTheLowerCasedSystemName) {
  // " Linux" keeps its leading space, so the name is lower-cased but not trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {"Windows", "windows"}, {"Darwin", "macos"}, {"Linux", "linux"},
      {"FreeBSD", "freebsd"}, {" Linux", " linux"},
  };
  for (const auto& [system, expected] : cases)
    EXPECT_EQ(OpenTolvane({.environ = Environment{}, .system = system})._platform_name(), expected) << system;
}

TEST(PlatformName, EmptySystemMeansTheHostsName) {
  // An empty system is filled from the host, which these tests expect to be Linux, and the filled
  // value is stored back into `system`.
  EXPECT_EQ(OpenTolvane({.system = ""})._platform_name(), "linux");
  EXPECT_EQ(OpenTolvane({.system = ""}).system, "Linux");
}

struct ArchCase {
  std::string platform;
  std::string machine;
  Environment env;
  std::string architecture;
};

TEST(NativeArchitecture, NormalisesMachineAndWindowsVariables) {
  // A non-empty PROCESSOR_ARCHITEW6432 wins over PROCESSOR_ARCHITECTURE (AMD64 over x86 gives
  // x64). An empty one falls through to PROCESSOR_ARCHITECTURE. A blank-only one gives "unknown".
  // With neither variable set, the machine string is used. Off Windows the variables are ignored:
  // " X86_64 " is trimmed and lower-cased to x64, i686 becomes x86, and armv7l passes through. No
  // case is reported as translated.
  const ArchCase cases[] = {
      {"windows", "x86", {{"PROCESSOR_ARCHITEW6432", "AMD64"}, {"PROCESSOR_ARCHITECTURE", "x86"}}, "x64"},
      {"windows", "x86", {{"PROCESSOR_ARCHITEW6432", ""}, {"PROCESSOR_ARCHITECTURE", "ARM64"}}, "arm64"},
      {"windows", "AMD64", {}, "x64"},
      {"windows", "AMD64", {{"PROCESSOR_ARCHITECTURE", "IA64"}}, "ia64"},
      {"windows", "AMD64", {{"PROCESSOR_ARCHITEW6432", "  "}, {"PROCESSOR_ARCHITECTURE", "x86"}}, "unknown"},
      {"linux", "aarch64", {{"PROCESSOR_ARCHITECTURE", "x86"}}, "arm64"},
      {"linux", "i686", {}, "x86"},
      {"linux", "armv7l", {}, "armv7l"},
      {"linux", " X86_64 ", {}, "x64"},
      {"macos", "arm64", {}, "arm64"},
  };
  for (const auto& c : cases) {
    OpenTolvane service({.environ = c.env, .machine = c.machine});
    EXPECT_EQ(service._native_architecture(c.platform), std::make_pair(c.architecture, false))
        << c.platform << " " << c.machine;
  }
}

class MacProbe : public ::testing::Test {
 protected:
  // A sysctl under the test root answering `translated` and `arm64`, each
  // either a text to print or "fail" for a non-zero exit.
  void fake_sysctl(const std::string& translated, const std::string& arm64) {
    // "fail" becomes a non-zero exit; any other text is printed exactly, without an added newline.
    auto answer = [](const std::string& v) { return v == "fail" ? std::string("exit 1") : "printf '" + v + "'"; };
    // Each call appends its arguments to `calls`. The script then dispatches on $2, the key that
    // follows -in.
    write_script(root_ / "usr/sbin/sysctl",
                 "echo \"$@\" >> '" + (root_ / "calls").string() + "'\n"
                 "case \"$2\" in sysctl.proc_translated) " + answer(translated) + ";; hw.optional.arm64) " +
                     answer(arm64) + ";; esac");
  }
  std::string calls() { return corvix::testing::read_file(root_ / "calls"); }
  std::pair<std::string, bool> detect(const std::string& machine) {
    // fixed_root makes the service look for /usr/sbin/sysctl under root_.
    return OpenTolvane({.system = "Darwin", .machine = machine, .fixed_root = root_.path()})._native_architecture("macos");
  }
  TempDir root_;
};

TEST_F(MacProbe, TranslatedProcessIsArm64AndSkipsTheSecondProbe) {
  fake_sysctl("1\n", "1");
  EXPECT_EQ(detect("x86_64"), std::make_pair(std::string("arm64"), true));
  // One logged call shows that hw.optional.arm64 is not asked once translation is confirmed.
  EXPECT_EQ(calls(), "-in sysctl.proc_translated\n");
}

TEST_F(MacProbe, NativeArm64CapabilityWithoutTranslation) {
  // An answer of "0", an empty answer or a failed query all count as not translated, so arm64
  // capability alone gives native arm64.
  for (const std::string translated : {"0", "", "fail"}) {
    fake_sysctl(translated, "1");
    EXPECT_EQ(detect("x86_64"), std::make_pair(std::string("arm64"), false)) << translated;
  }
}

TEST_F(MacProbe, IntelMacAndMissingSysctl) {
  fake_sysctl("0", "0");
  EXPECT_EQ(detect("x86_64"), std::make_pair(std::string("x64"), false));
  // With sysctl gone, detection quietly keeps x64 rather than failing.
  std::filesystem::remove(root_ / "usr/sbin/sysctl");
  EXPECT_EQ(detect("x86_64"), std::make_pair(std::string("x64"), false));
}

TEST_F(MacProbe, Arm64MachineStartsNoProbe) {
  fake_sysctl("1", "1");
  EXPECT_EQ(detect("arm64"), std::make_pair(std::string("arm64"), false));
  // An arm64 machine needs no probe, so the log file is never created.
  EXPECT_FALSE(std::filesystem::exists(root_ / "calls"));
}

TEST_F(MacProbe, SysctlValueIsTrimmedOrNothing) {
  write_script(root_ / "usr/sbin/sysctl", "printf ' 42 \\n'");
  OpenTolvane service({.fixed_root = root_.path()});
  // The padded " 42 \n" output comes back trimmed to "42".
  EXPECT_EQ(service._sysctl_value("any"), "42");
  write_script(root_ / "usr/sbin/sysctl", "echo 1; exit 2");
  // A non-zero exit yields nothing even though the script printed 1.
  EXPECT_EQ(service._sysctl_value("any"), std::nullopt);
}

}  // namespace
}  // namespace corvix::app::services::tolvane
