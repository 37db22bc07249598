/*
 * Tests the Windows install flow, end to end through ensure and step by step through OpenTolvane.
 * The service reads git-scm.com's Windows page and picks the installer link for the architecture.
 * It downloads the installer through redirects into a corvix-git- temporary directory, has
 * powershell.exe check its signature, runs it silently, and removes the download. Some failures of
 * that route switch to `winget install Git.Git`, while others end the install. The fixture serves
 * pages, statuses, redirects and bodies, and the fake programs log their arguments and
 * environment. Each test therefore checks the record, which programs ran, the requests made and
 * that no temporary files remain.
 */
#include "corvix/support/json_text.h"
#include "install_fixture.h"

namespace corvix::app::services::tolvane {
namespace {

using namespace testing;

// Key order of a record from the official installer route; winget records drop the last two keys.
const std::vector<std::string> kRecordKeys = {"ready",          "status",        "platform",      "architecture",
                                              "translated",     "git_path",      "detected_via",  "git_version",
                                              "minimum_version", "install_method", "message",      "installer_url",
                                              "installer_publisher"};
// The exact winget argument list, in order.
const std::vector<std::string> kWingetArgs = {"install",
                                              "--id",
                                              "Git.Git",
                                              "-e",
                                              "--source",
                                              "winget",
                                              "--silent",
                                              "--accept-package-agreements",
                                              "--accept-source-agreements",
                                              "--disable-interactivity"};

class WindowsInstall : public InstallWorld {
 protected:
  // Runs the full check with installation allowed, using the fixture's Windows options.
  Json ensure() { return TolvaneService(windows_options()).ensure({.install = true}); }
};

TEST_F(WindowsInstall, OfficialInstallerEndToEnd) {
  valid_signature();
  fake_winget();
  serve_official(installer_script());
  const Json record = ensure();

  EXPECT_EQ(keys_of(record), kRecordKeys);
  EXPECT_EQ(record["ready"], true);
  EXPECT_EQ(record["status"], "ready");
  EXPECT_EQ(record["platform"], "windows");
  EXPECT_EQ(record["architecture"], "x64");
  EXPECT_EQ(record["git_path"], installed_git().string());
  EXPECT_EQ(record["detected_via"], "installed");
  EXPECT_EQ(record["git_version"], "2.47.1");
  EXPECT_EQ(record["install_method"], "git-scm-official-installer");
  EXPECT_EQ(record["message"], "已从 Git 官网入口安装 Git for Windows。");
  EXPECT_EQ(record["installer_url"], kInstallerUrl);
  EXPECT_EQ(record["installer_publisher"], kSubject);

  // The installer ran from the temporary directory, silently, with the
  // service's environment; PowerShell saw the same file through its
  // variable; nothing of the download is left.
  const auto args = args_of("installer");
  // The installer gets its own path plus six silent-install flags.
  ASSERT_EQ(args.size(), 7u);
  const fs::path ran_from = args[0];
  EXPECT_EQ(ran_from.parent_path().parent_path(), tmp());
  // rfind with position 0 tests only for a prefix, so the directory name must start with
  // corvix-git-.
  EXPECT_EQ(ran_from.parent_path().filename().string().rfind("corvix-git-", 0), 0u);
  EXPECT_EQ(ran_from.filename(), "Git-2.47.1-64-bit.exe");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"/VERYSILENT", "/NORESTART", "/NOCANCEL", "/SP-", "/CLOSEAPPLICATIONS",
                                      "/RESTARTAPPLICATIONS"}));
  const auto ps_env = env_of("powershell.exe");
  // PowerShell finds the file to check through CORVIX_GIT_INSTALLER, and the installer itself
  // never gets that variable.
  EXPECT_NE(std::find(ps_env.begin(), ps_env.end(), "CORVIX_GIT_INSTALLER=" + ran_from.string()), ps_env.end());
  for (const auto& line : env_of("installer")) EXPECT_EQ(line.rfind("CORVIX_GIT_INSTALLER", 0), std::string::npos);
  EXPECT_TRUE(temporary_leftovers().empty());
  EXPECT_FALSE(ran("winget"));
  // Three requests: the page, the GitHub release link, and the asset host that link redirects to.
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"git-scm.com /install/windows",
                                      "github.com /git-for-windows/git/releases/download/v2.47.1.windows.1/"
                                      "Git-2.47.1-64-bit.exe",
                                      "release-assets.githubusercontent.com /asset/Git-2.47.1-64-bit.exe"}));
}

TEST_F(WindowsInstall, UnsignedInstallerNeverRuns) {
  // An unsigned file gives GIT-SIGNATURE-INVALID, and the empty Subject becomes a null publisher
  // in the detail.
  fake_powershell(R"({"Status":"NotSigned","Subject":""})");
  fake_winget();
  serve_official(installer_script());
  auto e = caught([&] { ensure(); });
  EXPECT_EQ(e.code, "GIT-SIGNATURE-INVALID");
  EXPECT_EQ(e.message, "Git 安装包数字签名无效。");
  EXPECT_EQ(support::dump_compact(*e.detail), R"({"status": "NotSigned", "publisher": null})");
  EXPECT_TRUE(ran("powershell.exe"));
  // No installer.args file means the installer never started, and a signature failure does not
  // switch to winget.
  EXPECT_FALSE(fs::exists(logs() / "installer.args"));
  EXPECT_FALSE(ran("winget"));
  EXPECT_TRUE(temporary_leftovers().empty());
}

// Exit statuses here are 8 bits wide, so Windows' 740 comes from a stand-in
// run that still starts the real installer.
class ElevatingTolvane : public TolvaneService {
 public:
  using TolvaneService::TolvaneService;

 protected:
  // Runs the real installer, then replaces its exit code with 740.
  support::ProcessResult _run_installer(const std::filesystem::path& installer) override {
    auto outcome = TolvaneService::_run_installer(installer);
    outcome.exit_code = 740;
    return outcome;
  }
};

TEST_F(WindowsInstall, ExitCode740AsksForElevation) {
  valid_signature();
  serve_official(installer_script());
  // Exit code 740 gives elevation_required instead of an error. The record keeps every key, with
  // null git_path and detected_via but the installer URL and publisher still set.
  const Json record = ElevatingTolvane(windows_options()).ensure({.install = true});
  EXPECT_EQ(keys_of(record), kRecordKeys);
  EXPECT_EQ(record["ready"], false);
  EXPECT_EQ(record["status"], "elevation_required");
  EXPECT_EQ(record["git_path"], nullptr);
  EXPECT_EQ(record["detected_via"], nullptr);
  EXPECT_EQ(record["install_method"], "git-scm-official-installer");
  EXPECT_EQ(record["message"], "Git for Windows 安装需要系统权限，请由宿主申请权限后重试。");
  EXPECT_EQ(record["installer_url"], kInstallerUrl);
  EXPECT_EQ(record["installer_publisher"], kSubject);
  EXPECT_TRUE(ran("installer"));
  EXPECT_TRUE(temporary_leftovers().empty());
}

TEST_F(WindowsInstall, OtherExitCodesFailWithTheirOutput) {
  valid_signature();
  fake_winget();
  // Exit 1 gives GIT-INSTALL-FAILED, with the code in the message and both trimmed streams in the
  // detail. winget is not tried.
  serve_official(installer_script(1, "echo ' broken ' >&2\nexit 1\n"));
  auto e = caught([&] { ensure(); });
  EXPECT_EQ(e.code, "GIT-INSTALL-FAILED");
  EXPECT_EQ(e.message, "Git for Windows 安装器退出码异常：1");
  EXPECT_EQ(e.fix_hint, std::nullopt);
  EXPECT_EQ(support::dump_compact(*e.detail), R"({"stderr": "broken", "stdout": ""})");
  EXPECT_EQ(e.cause, "");
  EXPECT_FALSE(ran("winget"));
  EXPECT_TRUE(temporary_leftovers().empty());
}

TEST_F(WindowsInstall, InstallerTimeOutIsNotRetriedWithWinget) {
  valid_signature();
  fake_winget();
  serve_official("#!/bin/sh\nsleep 5\n");
  TolvaneOptions opts = windows_options();
  // An installer timeout is turned into a coded error with its own message, and winget is not
  // tried.
  opts.timeouts.installer = std::chrono::milliseconds(200);
  auto e = caught([&] { TolvaneService(std::move(opts)).ensure({.install = true}); });
  EXPECT_EQ(e.message, "Git 安装器执行超时。");
  EXPECT_FALSE(ran("winget"));
  EXPECT_TRUE(temporary_leftovers().empty());
}

TEST_F(WindowsInstall, UncodedFailuresPassUnchangedAndStillCleanUp) {
  fake_winget();
  serve_official(installer_script());
  // A PowerShell timeout, unlike the installer's, comes out as the raw ProcessTimeout, and the
  // download is still removed.
  fake_program("powershell.exe", "sleep 5");
  TolvaneOptions opts = windows_options();
  opts.timeouts.powershell = std::chrono::milliseconds(200);
  EXPECT_THROW(TolvaneService(std::move(opts)).ensure({.install = true}), support::ProcessTimeout);
  EXPECT_TRUE(temporary_leftovers().empty());

  // No temporary directory can be made.
  corvix::testing::ScopedEnv no_tmp("TMPDIR", (dir_ / "no-such-dir").string());
  EXPECT_THROW(ensure(), fs::filesystem_error);
  EXPECT_FALSE(ran("winget"));
  EXPECT_FALSE(ran("installer"));
}

TEST_F(WindowsInstall, DownloadFailureFallsBackToWinget) {
  valid_signature();
  fake_winget(0, "winget.exe");
  serve_page(R"(<a href=")" + kInstallerUrl + R"(">)");
  // A 404 on the installer switches to winget; here the program is found under the name
  // winget.exe.
  serve_status(kInstallerUrl, 404);
  const Json record = ensure();
  // winget records stop before installer_url and installer_publisher.
  EXPECT_EQ(keys_of(record), std::vector<std::string>(kRecordKeys.begin(), kRecordKeys.end() - 2));
  EXPECT_EQ(record["ready"], true);
  EXPECT_EQ(record["detected_via"], "installed");
  EXPECT_EQ(record["install_method"], "winget-git.git");
  EXPECT_EQ(record["message"], "Git 官网直装不可用，已使用官网推荐的 WinGet 安装 Git。");
  EXPECT_EQ(args_of("winget.exe"), kWingetArgs);
  // WinGet gets exactly the service's environment.
  std::vector<std::string> expected;
  // The expected list is built from windows_env() as "key=value" lines, and the child's lines are
  // sorted before comparing.
  for (const auto& [k, v] : windows_env()) expected.push_back(k + "=" + v);
  auto env = env_of("winget.exe");
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, expected);
  // PowerShell never ran because nothing was downloaded.
  EXPECT_FALSE(ran("powershell.exe"));
  EXPECT_TRUE(temporary_leftovers().empty());
}

TEST_F(WindowsInstall, UnreadablePageFallsBackToWingetWithoutExtension) {
  fake_winget();
  // An unreadable page (503) also switches to winget.
  serve_status("https://git-scm.com/install/windows", 503);
  EXPECT_EQ(ensure()["install_method"], "winget-git.git");
  EXPECT_EQ(args_of("winget"), kWingetArgs);
  EXPECT_TRUE(temporary_leftovers().empty());
}

TEST_F(WindowsInstall, WingetMissing) {
  serve_page("<p>no installer today</p>");
  // Without winget the official error is kept in the detail as official_error, and the cause reads
  // "code: message".
  auto e = caught([&] { ensure(); });
  EXPECT_EQ(e.code, "GIT-INSTALLER-UNAVAILABLE");
  EXPECT_EQ(e.message, "Git 官网直装失败，且当前系统没有可用 WinGet。");
  EXPECT_EQ(e.fix_hint, std::nullopt);
  EXPECT_EQ(support::dump_compact(*e.detail),
            R"({"official_error": {"code": "GIT-INSTALLER-UNAVAILABLE", "message": )"
            R"("Git 官网未提供当前架构的 Git for Windows Setup：x64", "fix_hint": null, "detail": null}})");
  EXPECT_EQ(e.cause, "GIT-INSTALLER-UNAVAILABLE: Git 官网未提供当前架构的 Git for Windows Setup：x64");
  EXPECT_TRUE(temporary_leftovers().empty());
}

// The outer error nests the official GIT-DOWNLOAD-FAILED, which in turn keeps the HTTP 500 failure
// as its cause.
TEST_F(WindowsInstall, WingetMissingKeepsTheWholeCauseChain) {
  serve_status("https://git-scm.com/install/windows", 500);
  try {
    ensure();
    FAIL();
  } catch (const domain::AppGitError& e) {
    EXPECT_EQ(e.code(), "GIT-INSTALLER-UNAVAILABLE");
    try {
      std::rethrow_if_nested(e);
      FAIL();
    } catch (const domain::AppGitError& official) {
      EXPECT_EQ(official.code(), "GIT-DOWNLOAD-FAILED");
      EXPECT_NE(cause_of(official).find("500"), std::string::npos);  // the HTTP error behind it
    }
  }
}

TEST_F(WindowsInstall, WingetFailing) {
  // A winget exit of 2 gives GIT-INSTALL-FAILED. Its detail holds both the official error and
  // winget's stderr, in that key order.
  fake_winget(2);
  serve_page(R"(<a href=")" + kInstallerUrl + R"(">)");
  serve_status(kInstallerUrl, 500);
  auto e = caught([&] { ensure(); });
  EXPECT_EQ(e.code, "GIT-INSTALL-FAILED");
  EXPECT_EQ(e.message, "WinGet 安装 Git 失败：exit=2");
  EXPECT_EQ(keys_of(*e.detail), (std::vector<std::string>{"official_error", "stderr"}));
  EXPECT_EQ((*e.detail)["official_error"]["code"], "GIT-DOWNLOAD-FAILED");
  EXPECT_EQ((*e.detail)["stderr"], "winget says no");
  EXPECT_EQ(e.cause, "");
}

TEST_F(WindowsInstall, WingetTimeOutIsNotACodedError) {
  // A hanging winget comes out as the raw ProcessTimeout.
  fake_program("winget", "sleep 5");
  serve_page("<p>none</p>");
  TolvaneOptions opts = windows_options();
  opts.timeouts.winget = std::chrono::milliseconds(200);
  EXPECT_THROW(TolvaneService(std::move(opts)).ensure({.install = true}), support::ProcessTimeout);
}

TEST_F(WindowsInstall, UntrustedRedirectIsNotRetriedWithWinget) {
  valid_signature();
  fake_winget();
  serve_page(R"(<a href=")" + kInstallerUrl + R"(">)");
  // The installer link redirects to a host outside the accepted set, and the service serves a body
  // there.
  serve_redirect(kInstallerUrl, "https://evil.example.com/Git-2.47.1-64-bit.exe");
  serve_body("https://evil.example.com/Git-2.47.1-64-bit.exe", installer_script());
  auto e = caught([&] { ensure(); });
  // The error names the rejected host. winget and the signature check never run.
  EXPECT_EQ(e.code, "GIT-SOURCE-UNTRUSTED");
  EXPECT_EQ(e.message, "Git 安装包下载地址不在官方可信范围：evil.example.com");
  EXPECT_FALSE(ran("winget"));
  EXPECT_FALSE(ran("powershell.exe"));
  // Only the page and the redirecting link were requested; the redirect target was never fetched.
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_TRUE(temporary_leftovers().empty());
}

TEST_F(WindowsInstall, UnsupportedArchitectureTouchesNothing) {
  fake_winget();
  // Only exact architecture names are accepted: "x86" and upper-case "X64" both give
  // platform_unsupported with a null method.
  for (const std::string machine : {"x86", "X64"}) {
    OpenTolvane service(windows_options());
    const InstallResult result = service._install_windows(machine);
    EXPECT_EQ(support::dump_compact(result),
              R"({"status": "platform_unsupported", "install_method": null, "message": )"
              R"("Git 官网没有适用于当前 Windows 架构的受控安装流程：)" + machine + R"("})");
  }
  Environment env = windows_env();
  // Detecting x86 from the environment ends ensure before any request, winget run or temporary
  // directory.
  env["PROCESSOR_ARCHITECTURE"] = "x86";
  const Json record = TolvaneService(options(env)).ensure({.install = true});
  EXPECT_EQ(record["status"], "platform_unsupported");
  EXPECT_EQ(record["ready"], false);
  EXPECT_EQ(record["architecture"], "x86");
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(ran("winget"));
  EXPECT_TRUE(temporary_leftovers().empty());
}

TEST_F(WindowsInstall, ArmInstallerForArmMachines) {
  valid_signature();
  const std::string arm_url =
      "https://github.com/git-for-windows/git/releases/download/v2.47.1.windows.1/Git-2.47.1-arm64.exe";
  // The page offers both installers, and an ARM64 machine takes the arm64 link.
  serve_page("<a href=\"" + kInstallerUrl + "\"><a href=\"" + arm_url + "\">");
  serve_body(arm_url, installer_script());
  Environment env = windows_env();
  env["PROCESSOR_ARCHITECTURE"] = "ARM64";
  const Json record = TolvaneService(options(env)).ensure({.install = true});
  EXPECT_EQ(record["architecture"], "arm64");
  EXPECT_EQ(record["installer_url"], arm_url);
  EXPECT_EQ(fs::path(args_of("installer")[0]).filename(), "Git-2.47.1-arm64.exe");
}

TEST_F(WindowsInstall, TrailingSlashLinkStillDownloadsIntoANamedFile) {
  valid_signature();
  // The link ends in a slash. The record keeps the URL as given, while the file takes its name
  // from the last non-empty segment.
  serve_page(R"(<a href=")" + kInstallerUrl + R"(/">)");
  serve_body(kInstallerUrl + "/", installer_script());
  const Json record = ensure();
  EXPECT_EQ(record["installer_url"], kInstallerUrl + "/");
  const fs::path ran_from = args_of("installer")[0];
  EXPECT_EQ(ran_from.filename(), "Git-2.47.1-64-bit.exe");
  EXPECT_EQ(ran_from.parent_path().parent_path(), tmp());
  EXPECT_TRUE(temporary_leftovers().empty());
}

// An installer URL from elsewhere whose last segment could name something
// other than a file in the download directory.
class FixedUrlTolvane : public TolvaneService {
 public:
  // Fixes the installer URL that _install_windows will use, whatever the page says.
  FixedUrlTolvane(TolvaneOptions options, std::string url) : TolvaneService(std::move(options)), url_(std::move(url)) {}
  using TolvaneService::_install_windows;

 protected:
  // The architecture argument is ignored; the fixed URL is always returned.
  std::string _windows_installer_url(const std::string&) override { return url_; }

 private:
  std::string url_;
};

TEST_F(WindowsInstall, UnusableInstallerFileNameFallsBackToWinget) {
  fake_winget();
  // An empty last segment, "..", ".", a backslash and a drive-style colon all give unusable file
  // names. Each makes _install_windows switch to winget with no request and no temporary
  // directory.
  for (const std::string url : {"https://github.com/", "https://github.com/a/..", "https://github.com/a/.",
                                "https://github.com/a/b\\c.exe", "https://github.com/a/C:x.exe"}) {
    FixedUrlTolvane service(windows_options(), url);
    const InstallResult result = service._install_windows("x64");
    EXPECT_EQ(result["install_method"], "winget-git.git") << url;
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(temporary_leftovers().empty());
}

}  // namespace
}  // namespace corvix::app::services::tolvane
