/*
 * Tests the macOS install path against fake brew, port, xcode-select and sysctl scripts, placed
 * either under the fixture's "fixed" directory or in its bin directory. MacInstall builds Darwin
 * options with a chosen machine and effective user id. Tests then call _install_macos directly, or
 * go through ensure to get the whole record. The cases walk the fallback order: Homebrew chosen by
 * architecture and translation, then MacPorts, then xcode-select --install. The fakes log their
 * calls, arguments and environment, so tests can assert which children ran, in what order, and how
 * failures and timeouts surface.
 */
#include "corvix/support/json_text.h"
#include "install_fixture.h"

namespace corvix::app::services::tolvane {
namespace {

using namespace testing;

class MacInstall : public InstallWorld {
 protected:
  // Maps an absolute path such as /opt/homebrew/bin/brew to dir_/fixed/opt/homebrew/bin/brew, so
  // fakes sit where the service looks for its fixed system locations.
  fs::path fixed(const std::string& absolute) const { return dir_ / "fixed" / fs::path(absolute).relative_path(); }

  // PATH lists the fixture's bin first, then /usr/bin:/bin. The user id callback returns `euid`: 0
  // stands for root, and the MacPorts test treats an empty optional the same as 501.
  TolvaneOptions mac_options(const std::string& machine = "arm64", std::optional<long long> euid = 501) const {
    TolvaneOptions opts = options({{"PATH", bin().string() + ":/usr/bin:/bin"}, {"HOME", "/Users/dev"}});
    opts.system = "Darwin";
    opts.machine = machine;
    // The lambda captures `euid` by value because it is called long after this function returns.
    opts.effective_user_id = [euid] { return euid; };
    return opts;
  }
  // Calls _install_macos directly, skipping platform and architecture detection, so the caller
  // chooses architecture and translation.
  InstallResult install(const std::string& architecture, bool translated, TolvaneOptions opts) {
    return OpenTolvane(std::move(opts))._install_macos(architecture, translated);
  }
  InstallResult install(const std::string& architecture = "arm64", bool translated = false) {
    return install(architecture, translated, mac_options());
  }

  // A brew whose probe prints `listed` and exits `probe_exit`, and whose
  // install or upgrade drops a git under the fixed Homebrew prefix and exits
  // `run_exit`.
  void fake_brew(const fs::path& at, const std::string& listed, int probe_exit = 0, int run_exit = 0) {
    // `listed` sits inside single quotes and goes to printf, so a C++ "\\n" reaches the script as
    // \n and prints a newline. The list branch exits before any side effect. Every other
    // subcommand first creates the git, then writes padded text to stderr, which the failure test
    // expects trimmed to "brew failed".
    fake_program_at(at, "if [ \"$1\" = list ]; then printf '" + listed + "'; exit " + std::to_string(probe_exit) +
                            "; fi\n"
                            "mkdir -p '" + fixed("/opt/homebrew/bin").string() + "'\n"
                            "printf '#!/bin/sh\\necho git version 2.47.0\\n' > '" +
                            fixed("/opt/homebrew/bin/git").string() + "'\n"
                            "chmod +x '" + fixed("/opt/homebrew/bin/git").string() + "'\n"
                            "echo ' brew failed ' >&2\nexit " + std::to_string(run_exit));
  }
};

// _brew_path prefers the fixed /opt/homebrew brew for arm64, uses the fixed /usr/local brew for
// x64, and returns nothing when no brew is found.
TEST_F(MacInstall, BrewChoiceByArchitectureAndTranslation) {
  // Nothing anywhere.
  EXPECT_EQ(OpenTolvane(mac_options())._brew_path("arm64", false), std::nullopt);

  // The arm64 prefix wins on arm64, translated or not, even as a link.
  fake_brew(dir_ / "real-brew", "");
  fs::create_directories(fixed("/opt/homebrew/bin"));
  // The brew at the arm64 prefix is a symlink, which still counts as present.
  fs::create_symlink(dir_ / "real-brew", fixed("/opt/homebrew/bin/brew"));
  // An Intel brew also exists, so the arm64 result shows a preference rather than the only option.
  fake_brew(fixed("/usr/local/bin/brew"), "");
  for (bool translated : {false, true})
    EXPECT_EQ(OpenTolvane(mac_options())._brew_path("arm64", translated), fixed("/opt/homebrew/bin/brew").string());
  // On x64 only /usr/local is fixed.
  EXPECT_EQ(OpenTolvane(mac_options())._brew_path("x64", false), fixed("/usr/local/bin/brew").string());

  // arm64 without its prefix: the search path's /usr/local brew serves a
  // native process, not a translated one.
  fs::remove(fixed("/opt/homebrew/bin/brew"));
  // Points the test process's PATH at the fixed /usr/local/bin for the rest of this test.
  corvix::testing::ScopedEnv path("PATH", fixed("/usr/local/bin").string());
  EXPECT_EQ(OpenTolvane(mac_options())._brew_path("arm64", false), fixed("/usr/local/bin/brew").string());
  // A translated process on arm64 gets no brew at all rather than the /usr/local one.
  EXPECT_EQ(OpenTolvane(mac_options())._brew_path("arm64", true), std::nullopt);

  // A directory at the fixed location does not count.
  fs::create_directories(fixed("/opt/homebrew/bin/brew"));
  // A directory named brew at /opt/homebrew/bin is skipped, so lookup falls through to /usr/local
  // again.
  EXPECT_EQ(OpenTolvane(mac_options())._brew_path("arm64", false), fixed("/usr/local/bin/brew").string());
}

TEST_F(MacInstall, HomebrewInstallsOrUpgrades) {
  struct Case {
    std::string listed;
    int probe_exit;
    std::string action;
  };
  // The listing and probe exit choose the action. "git 2.39.0" with exit 0 means upgrade. A
  // listing of only spaces and a newline means install. A failing probe means install even when it
  // prints a version.
  const Case cases[] = {{"git 2.39.0\\n", 0, "upgrade"}, {"  \\n", 0, "install"}, {"git 2.39.0", 1, "install"}};
  for (const auto& c : cases) {
    // Clearing the log makes each case's call list start empty.
    fs::remove(logs() / "calls.log");
    fake_brew(fixed("/opt/homebrew/bin/brew"), c.listed, c.probe_exit);
    const InstallResult result = install();
    EXPECT_EQ(support::dump_compact(result), R"({"install_method": "homebrew-)" + c.action +
                                                 R"(", "message": "已按 Git 官网推荐方式通过 Homebrew 安装 Git。"})")
        << c.listed;
    // Exactly two runs happen: the probe first, then the chosen action.
    EXPECT_EQ(calls(), (std::vector<std::string>{"brew list --versions git", "brew " + c.action + " git"}));
  }
  // The children get the service's environment as theirs.
  auto env = env_of("brew");
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/Users/dev", "PATH=" + bin().string() + ":/usr/bin:/bin"}));
}

TEST_F(MacInstall, HomebrewFailureDoesNotTryMacPorts) {
  // The probe exit 1 leads to install, and the install exit 1 makes it fail. The error carries the
  // exit code in its message and the trimmed stderr in its detail.
  fake_brew(fixed("/opt/homebrew/bin/brew"), "", 1, 1);
  fake_program("port", "exit 0");
  auto e = caught([&] { install(); });
  EXPECT_EQ(e.code, "GIT-INSTALL-FAILED");
  EXPECT_EQ(e.message, "Homebrew install git 失败：exit=1");
  EXPECT_EQ(support::dump_compact(*e.detail), R"({"stderr": "brew failed"})");
  // A port is present but never runs: a failed Homebrew attempt ends the install.
  EXPECT_FALSE(ran("port"));
}

TEST_F(MacInstall, MacPortsOnlyAsRoot) {
  fake_program("port", "echo ' port failed ' >&2\nexit ${PORT_EXIT:-0}");
  fake_program("xcode-select", "exit 0");
  // A non-root id (501) and an unreadable id (empty) both return elevation_required.
  for (std::optional<long long> euid : {std::optional<long long>(501), std::optional<long long>()}) {
    const InstallResult result = install("arm64", false, mac_options("arm64", euid));
    EXPECT_EQ(support::dump_compact(result),
              R"({"status": "elevation_required", "install_method": "macports", "message": )"
              R"("MacPorts 安装 Git 需要系统权限，请由宿主申请权限后重试。"})");
  }
  // Neither port nor xcode-select ran while elevation was missing.
  EXPECT_TRUE(calls().empty());

  // With effective user id 0 the service runs `port install git` and reports success.
  EXPECT_EQ(support::dump_compact(install("arm64", false, mac_options("arm64", 0))),
            R"({"install_method": "macports", "message": "已按 Git 官网推荐方式通过 MacPorts 安装 Git。"})");
  EXPECT_EQ(calls(), std::vector<std::string>{"port install git"});

  TolvaneOptions failing = mac_options("arm64", 0);
  (*failing.environ)["PORT_EXIT"] = "3";
  auto e = caught([&] { install("arm64", false, std::move(failing)); });
  EXPECT_EQ(e.code, "GIT-INSTALL-FAILED");
  EXPECT_EQ(e.message, "MacPorts 安装 Git 失败：exit=3");
  EXPECT_EQ(support::dump_compact(*e.detail), R"({"stderr": "port failed"})");
  // A failed MacPorts install does not fall through to the developer tools.
  EXPECT_FALSE(ran("xcode-select"));
}

// With no brew and no port the service runs xcode-select --install. A clean exit, or any "already
// installed" error regardless of letter case, counts as a started install that the user must
// confirm.
TEST_F(MacInstall, DeveloperToolsAskTheUser) {
  const std::string expected = R"({"status": "user_confirmation_required", "install_method": )"
                               R"("apple-command-line-tools", "message": )"
                               R"("已发起 Apple Command Line Tools 安装，请完成系统窗口后重新检测。"})";
  const std::string outputs[] = {
      "exit 0",
      "echo 'xcode-select: error: command line tools are already installed, use \"Software Update\"' >&2; exit 1",
      "echo 'Command Line Tools ALREADY INSTALLED' >&2; exit 1",
  };
  for (const auto& body : outputs) {
    fake_program("xcode-select", body);
    EXPECT_EQ(support::dump_compact(install()), expected) << body;
  }
  // args_of reports the last run, which passed only --install.
  EXPECT_EQ(args_of("xcode-select"), std::vector<std::string>{"--install"});
}

TEST_F(MacInstall, DeveloperToolsFailures) {
  // The message tail is the trimmed stderr if stderr had any bytes, otherwise the trimmed stdout,
  // otherwise the exit code. An empty tail in the table stands for that exit code.
  const std::pair<std::string, std::string> cases[] = {
      {"echo ' word '; exit 1", "word"},
      {"exit 1", "1"},
      {"echo out; echo ' err ' >&2; exit 2", "err"},
      {"echo out; echo >&2; exit 4", ""},  // a blank error stream still wins over the output
  };
  for (const auto& [body, tail] : cases) {
    fake_program("xcode-select", body);
    auto e = caught([&] { install(); });
    EXPECT_EQ(e.code, "GIT-INSTALL-FAILED") << body;
    // "exit 1" prints nothing and so gives "1". The last case's stderr holds only a newline, which
    // is chosen over "out", trims to nothing, and leaves the exit code 4.
    EXPECT_EQ(e.message, "启动 Apple Command Line Tools 安装失败：" + (tail.empty() ? "4" : tail)) << body;
    EXPECT_EQ(e.detail, std::nullopt);
  }
}

TEST_F(MacInstall, DeveloperToolsMissingFromTheServicesSearchPath) {
  fake_program("xcode-select", "exit 0");  // on the process's path only
  // xcode-select lives only in the fixture's bin. Replacing the options' PATH removes bin, so the
  // service, which searches its own PATH, cannot find it.
  TolvaneOptions opts = mac_options();
  (*opts.environ)["PATH"] = "/usr/bin:/bin";
  auto e = caught([&] { install("arm64", false, std::move(opts)); });
  EXPECT_EQ(e.code, "GIT-INSTALLER-UNAVAILABLE");
  // The message embeds the launch failure's cause, which carries the system's missing-file text.
  EXPECT_EQ(e.message, "无法启动 Apple Command Line Tools：" + e.cause);
  EXPECT_NE(e.message.find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(ran("xcode-select"));
}

// Each case leaves one child hanging for 5 s against a 200 ms limit. ensure must then throw
// support::ProcessTimeout itself rather than a coded install error.
TEST_F(MacInstall, HangingChildrenTimeOutUncoded) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"brew probe", [&] { fake_program_at(fixed("/opt/homebrew/bin/brew"), "sleep 5"); }},
      {"brew install", [&] { fake_program_at(fixed("/opt/homebrew/bin/brew"), "[ \"$1\" = list ] && exit 1; sleep 5"); }},
      {"port install", [&] { fake_program("port", "sleep 5"); }},
      {"xcode-select", [&] { fake_program("xcode-select", "sleep 5"); }},
  };
  for (const auto& c : cases) {
    // Clearing both the fixed root and bin leaves only the fake that the case arranges.
    fs::remove_all(dir_ / "fixed");
    fs::remove_all(bin());
    fs::create_directories(bin());
    c.arrange();
    // Root is required so the port case actually reaches `port install`.
    TolvaneOptions opts = mac_options("arm64", 0);
    opts.timeouts = {.brew_probe = std::chrono::milliseconds(200),
                     .brew_install = std::chrono::milliseconds(200),
                     .port_install = std::chrono::milliseconds(200),
                     .xcode_select = std::chrono::milliseconds(200)};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(TolvaneService(std::move(opts)).ensure({.install = true}), support::ProcessTimeout) << c.what;
    // Finishing under 3 s shows the child was stopped at its limit, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
  }
}

TEST_F(MacInstall, HomebrewEndToEnd) {
  // The failing probe leads to `brew install`, which drops a git reporting 2.47.0. The service
  // then finds that git, checks it against the 2.30.0 minimum and reports ready.
  fake_brew(fixed("/opt/homebrew/bin/brew"), "", 1);
  const Json record = TolvaneService(mac_options()).ensure({.install = true});
  EXPECT_EQ(support::dump_compact(record),
            R"({"ready": true, "status": "ready", "platform": "macos", "architecture": "arm64", )"
            R"("translated": false, "git_path": ")" + fixed("/opt/homebrew/bin/git").string() +
                R"(", "detected_via": "installed", "git_version": "2.47.0", "minimum_version": "2.30.0", )"
                R"("install_method": "homebrew-install", "message": "已按 Git 官网推荐方式通过 Homebrew 安装 Git。"})");
}

TEST_F(MacInstall, TranslatedProcessSkipsTheIntelHomebrew) {
  // An x86-64 process on an arm64 Mac, with only the Intel Homebrew around.
  fake_program_at(fixed("/usr/sbin/sysctl"), "[ \"$2\" = sysctl.proc_translated ] && echo 1");
  fake_brew(fixed("/usr/local/bin/brew"), "");
  fake_program("xcode-select", "exit 0");
  // The Intel brew is reachable both at its fixed location and on the process PATH, yet it is
  // still skipped.
  corvix::testing::ScopedEnv path("PATH", bin().string() + ":" + fixed("/usr/local/bin").string());
  const Json record = TolvaneService(mac_options("x86_64")).ensure({.install = true});
  EXPECT_EQ(record["architecture"], "arm64");
  EXPECT_EQ(record["translated"], true);
  EXPECT_EQ(record["status"], "user_confirmation_required");
  EXPECT_EQ(record["ready"], false);
  EXPECT_EQ(record["install_method"], "apple-command-line-tools");
  // Only sysctl and xcode-select appear in the log; no brew was probed.
  EXPECT_EQ(calls(), (std::vector<std::string>{"sysctl -in sysctl.proc_translated", "xcode-select --install"}));

  // With the arm64 Homebrew present, the translated process uses it.
  fs::remove(logs() / "calls.log");
  // Once an arm64 brew exists, the translated process installs through it; its empty listing
  // selects install.
  fake_brew(fixed("/opt/homebrew/bin/brew"), "");
  EXPECT_EQ(TolvaneService(mac_options("x86_64")).ensure({.install = true})["install_method"], "homebrew-install");
}

}  // namespace
}  // namespace corvix::app::services::tolvane
