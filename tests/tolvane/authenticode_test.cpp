/*
 * Tests two steps of the Windows Git install on a POSIX host, using fake programs from the install
 * fixture. The first is the Authenticode check, which runs a PowerShell command and reads a JSON
 * status and subject. The signature tests cover the exact command line and child environment, the
 * choice between powershell.exe and pwsh.exe, unreadable or rejected replies mapped to
 * GIT-SIGNATURE-INVALID with a detail object, and a time-out that surfaces as ProcessTimeout. The
 * installer tests cover the silent-run flags, the outcome passed back, a permission refusal
 * reported as exit 740, and start failures and time-outs reported as GIT-INSTALL-FAILED.
 */
#include "install_fixture.h"

namespace corvix::app::services::tolvane {
namespace {

using namespace testing;

class Signature : public InstallWorld {
 protected:
  fs::path installer() const { return dir_ / "dl" / "Git-2.47.1-64-bit.exe"; }
  // Each test starts with a stub installer so the path exists; tests that need a real script
  // overwrite it.
  void SetUp() override { write_file(installer(), "MZ"); }
  std::string verify() { return OpenTolvane(windows_options())._verify_authenticode(installer()); }
};

TEST_F(Signature, ValidSignatureReturnsTheTrimmedSubject) {
  // The whitespace around the JSON and inside the subject shows that both the reply and the
  // subject are trimmed.
  fake_powershell(" {\"Status\":\"Valid\",\"Subject\":\"  " + kSubject + " \"}\n");
  OpenTolvane service(windows_options());
  EXPECT_EQ(service._verify_authenticode(installer()), kSubject);
  // The installer path reaches the command through an environment variable, so no path text is
  // spliced into the command string.
  EXPECT_EQ(args_of("powershell.exe"),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                      "$sig=Get-AuthenticodeSignature -LiteralPath $env:CORVIX_GIT_INSTALLER;"
                                      "[PSCustomObject]@{Status=[string]$sig.Status;"
                                      "Subject=[string]$sig.SignerCertificate.Subject}|ConvertTo-Json -Compress"}));
  // The child sees the service's environment plus the installer path, and
  // nothing of the process's own; the service's copy is left as it was.
  std::vector<std::string> env = env_of("powershell.exe");
  // The environment is sorted because only its contents are checked, not their order.
  std::sort(env.begin(), env.end());
  std::vector<std::string> expected = {"CORVIX_GIT_INSTALLER=" + installer().string(),
                                       "LOCALAPPDATA=" + local_app_data().string(), "PATH=/usr/bin:/bin",
                                       "SystemRoot=C:\\Windows"};
  EXPECT_EQ(env, expected);
  // environ is the service's own copy, and adding the installer variable for the child must leave
  // it unchanged.
  EXPECT_EQ(service.environ.count("CORVIX_GIT_INSTALLER"), 0u);
}

TEST_F(Signature, PowerShellIsPreferredOverPwsh) {
  valid_signature();
  fake_powershell(R"({"Status":"Valid","Subject":"CN=pwsh"})", 0, "pwsh.exe");
  write_file(logs() / "signature.json", R"({"Status":"Valid","Subject":"CN=either"})");
  // Both programs give the same subject here, so only ran() tells which one started:
  // powershell.exe while it exists, and pwsh.exe once it is removed.
  EXPECT_EQ(verify(), "CN=either");
  EXPECT_TRUE(ran("powershell.exe"));
  EXPECT_FALSE(ran("pwsh.exe"));

  fs::remove(bin() / "powershell.exe");
  EXPECT_EQ(verify(), "CN=either");
  EXPECT_TRUE(ran("pwsh.exe"));
}

TEST_F(Signature, NoPowerShellStartsNothing) {
  // With neither program present the check fails before starting anything, and the error carries
  // no detail.
  auto e = caught([&] { verify(); });
  EXPECT_EQ(e.code, "GIT-SIGNATURE-INVALID");
  EXPECT_EQ(e.message, "无法找到 PowerShell 验证 Git 安装包签名。");
  EXPECT_EQ(e.detail, std::nullopt);
}

TEST_F(Signature, UnreadableReplyIsInvalidWhateverTheExitStatus) {
  // Empty, non-JSON and truncated replies, each with exit 0 and exit 1, all give the same
  // unreadable error, and each one records a cause.
  for (const std::string reply : {"", "not json", "{\"Status\":"}) {
    for (int exit_code : {0, 1}) {
      fake_powershell(reply, exit_code);
      auto e = caught([&] { verify(); });
      EXPECT_EQ(e.code, "GIT-SIGNATURE-INVALID") << reply;
      EXPECT_EQ(e.message, "无法读取 Git 安装包数字签名结果。") << reply;
      EXPECT_FALSE(e.cause.empty()) << reply;
    }
  }
}

TEST_F(Signature, RejectedSignaturesCarryStatusAndPublisher) {
  struct Case {
    std::string reply;
    int exit_code;
    Json status;
    Json publisher;
  };
  // A blank or empty subject gives a null publisher. Status must be exactly "Valid", with case and
  // spaces counting, and the exit code must be 0. A null status or a reply that is not an object
  // gives status "". Non-string values become their JSON text, so 1 and true become "1" and
  // "true".
  const Case cases[] = {
      {R"({"Status":"NotSigned","Subject":""})", 0, "NotSigned", nullptr},
      {R"({"Status":"Valid","Subject":"   "})", 0, "Valid", nullptr},
      {R"({"Status":"valid","Subject":"CN=x"})", 0, "valid", "CN=x"},
      {R"({"Status":" Valid","Subject":"CN=x"})", 0, " Valid", "CN=x"},
      {R"({"Status":"Valid","Subject":"CN=x"})", 1, "Valid", "CN=x"},
      {R"({"Status":null})", 0, "", nullptr},
      {R"(["Valid","CN=x"])", 0, "", nullptr},
      {R"({"Status":1,"Subject":true})", 0, "1", "true"},
  };
  for (const auto& c : cases) {
    fake_powershell(c.reply, c.exit_code);
    auto e = caught([&] { verify(); });
    EXPECT_EQ(e.code, "GIT-SIGNATURE-INVALID") << c.reply;
    EXPECT_EQ(e.message, "Git 安装包数字签名无效。") << c.reply;
    Json detail = Json::object();
    detail["status"] = c.status;
    detail["publisher"] = c.publisher;
    EXPECT_EQ(e.detail, detail) << c.reply;
  }
}

// A hanging PowerShell is cut off by opts.timeouts.powershell, and the ProcessTimeout escapes
// unchanged instead of becoming a coded error.
TEST_F(Signature, PowerShellTimeOutIsNotACodedError) {
  fake_program("powershell.exe", "sleep 5");
  TolvaneOptions opts = windows_options();
  opts.timeouts.powershell = std::chrono::milliseconds(200);
  EXPECT_THROW(OpenTolvane(std::move(opts))._verify_authenticode(installer()), support::ProcessTimeout);
}

class InstallerRun : public InstallWorld {
 protected:
  fs::path installer() const { return dir_ / "dl" / "Git-2.47.1-64-bit.exe"; }
  // Each run builds a fresh service with the given installer time-out, 3 seconds by default.
  support::ProcessResult run(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    TolvaneOptions opts = windows_options();
    opts.timeouts.installer = limit;
    return OpenTolvane(std::move(opts))._run_installer(installer());
  }
};

TEST_F(InstallerRun, RunsSilentlyAndReturnsTheOutcome) {
  // The script logs its arguments and environment, writes to both streams and exits 3. This shows
  // the outcome passes through unchanged, spaces around stdout included.
  write_script(installer(), "printf '%s\\n' \"$@\" > '" + (logs() / "installer.args").string() +
                                "'\nenv > '" + (logs() / "installer.env").string() +
                                "'\necho ' out '\necho err >&2\nexit 3");
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_EQ(outcome.out, " out \n");
  EXPECT_EQ(outcome.err, "err\n");
  EXPECT_EQ(args_of("installer"), (std::vector<std::string>{"/VERYSILENT", "/NORESTART", "/NOCANCEL", "/SP-",
                                                            "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS"}));
  // The variable used for the signature check must not reach the installer's environment.
  for (const auto& line : env_of("installer")) EXPECT_EQ(line.rfind("CORVIX_GIT_INSTALLER=", 0), std::string::npos);
}

TEST_F(InstallerRun, PermissionRefusalIsElevationRequired) {
  // A permission refusal at start is reported as exit 740 with "elevation required" instead of
  // being thrown.
  write_file(installer(), "#!/bin/sh\nexit 0\n");  // no execute bit: even root may not start it
  auto outcome = run();
  EXPECT_EQ(outcome.exit_code, 740);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "elevation required");
}

TEST_F(InstallerRun, OtherStartFailuresAndTheTimeOutAreInstallFailed) {
  // This fixture has no SetUp, so the installer file does not exist yet. The system's error text
  // becomes the cause and is appended to the message.
  auto missing = caught([&] { run(); });
  EXPECT_EQ(missing.code, "GIT-INSTALL-FAILED");
  EXPECT_EQ(missing.message, "启动 Git 安装器失败：" + missing.cause);
  EXPECT_NE(missing.cause.find("No such file or directory"), std::string::npos);

  write_script(installer(), "sleep 5");
  const auto start = std::chrono::steady_clock::now();
  auto timeout = caught([&] { run(std::chrono::milliseconds(200)); });
  // The elapsed-time bound shows that the 200 ms limit stops the 5-second script instead of
  // waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(timeout.code, "GIT-INSTALL-FAILED");
  EXPECT_EQ(timeout.message, "Git 安装器执行超时。");
  EXPECT_FALSE(timeout.cause.empty());
}

}  // namespace
}  // namespace corvix::app::services::tolvane
