#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/repolane.h"
#include "testing/fixtures.h"

namespace corvix::app::services::repolane {
namespace {

using namespace std::chrono_literals;
using corvix::testing::read_file;
using corvix::testing::ScopedEnv;
using corvix::testing::TempDir;
using corvix::testing::write_script;

TEST(GitRunner, ConstructionDefaults) {
  GitRunner plain;
  EXPECT_EQ(plain.timeout, 120.0);
  EXPECT_EQ(plain.executable, "git");
  EXPECT_EQ(GitRunner({.timeout = 15}).timeout, 15.0);
  EXPECT_EQ(GitRunner({.executable = ""}).executable, "git");
  EXPECT_EQ(GitRunner({.executable = "/opt/git/bin/git"}).executable, "/opt/git/bin/git");
  plain.set_executable("");
  EXPECT_EQ(plain.executable, "");
}

TEST(GitRunner, RunsRealGit) {
  TempDir dir;
  auto result = GitRunner().run(dir.path(), {"--version"});
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(result.stdout.rfind("git version ", 0), 0u);
  EXPECT_EQ(result.stderr, "");
}

class FakeGit : public ::testing::Test {
 protected:
  GitRunner runner_with(const std::string& body) {
    write_script(dir_ / "git", body);
    return GitRunner({.timeout = 10, .executable = (dir_ / "git").string()});
  }
  TempDir dir_;
};

TEST_F(FakeGit, FixedEnvironmentAndOverridesReachTheChild) {
  ScopedEnv lang("LANG", "zh_CN.UTF-8");
  ScopedEnv inherited("CORVIX_RUNNER_TEST", "kept");
  auto runner = runner_with("printf '%s|%s|%s|%s|%s' \"$LC_ALL\" \"$LANG\" \"$GIT_TERMINAL_PROMPT\" "
                            "\"$GCM_INTERACTIVE\" \"$CORVIX_RUNNER_TEST\"");
  EXPECT_EQ(runner.run(dir_.path(), {"x"}).stdout, "C|C|0|Never|kept");
  EXPECT_EQ(runner.run(dir_.path(), {"x"}, {.env_overrides = std::map<std::string, std::string>{{"LANG", "en_US"}, {"GIT_TERMINAL_PROMPT", "1"}}})
                .stdout,
            "C|en_US|1|Never|kept");
  EXPECT_EQ(runner.run(dir_.path(), {"x"}, {.env_overrides = std::map<std::string, std::string>{}}).stdout,
            "C|C|0|Never|kept");
  EXPECT_STREQ(::getenv("LANG"), "zh_CN.UTF-8");  // ours untouched
}

TEST_F(FakeGit, RemovedVariablesDoNotReachTheChild) {
  ScopedEnv trace("CORVIX_RUNNER_TRACE", "on");
  auto runner = runner_with("printf '%s|%s' \"${CORVIX_RUNNER_TRACE-unset}\" \"${LANG-unset}\"");
  EXPECT_EQ(runner.run(dir_.path(), {"x"}).stdout, "on|C");
  EXPECT_EQ(runner.run(dir_.path(), {"x"}, {.env_remove = {"CORVIX_RUNNER_TRACE", "LANG"}}).stdout, "unset|unset");
  EXPECT_STREQ(::getenv("CORVIX_RUNNER_TRACE"), "on");
}

TEST_F(FakeGit, ArgumentsAndWorkingDirectoryReachTheChildUnchanged) {
  auto runner = runner_with("pwd; for a in \"$@\"; do echo \"[$a]\"; done");
  std::filesystem::create_directories(dir_ / "work");
  auto result = runner.run(dir_ / "work", {"remote", "get-url", "a b", "*", "$HOME"});
  EXPECT_EQ(result.stdout, (dir_ / "work").string() + "\n[remote]\n[get-url]\n[a b]\n[*]\n[$HOME]");
}

TEST_F(FakeGit, StandardInputCases) {
  auto runner = runner_with("if [ -t 0 ] || [ -p /dev/stdin ] || [ -f /dev/stdin ]; then cat; fi; echo .");
  EXPECT_EQ(runner.run(dir_.path(), {"x"}, {.input_text = "上游\nline"}).stdout, "上游\nline.");
  EXPECT_EQ(runner.run(dir_.path(), {"x"}, {.input_text = ""}).stdout, ".");
  auto shares = runner_with("readlink /proc/self/fd/0");
  EXPECT_EQ(shares.run(dir_.path(), {"x"}).stdout,
            std::filesystem::read_symlink("/proc/self/fd/0").string());
}

TEST_F(FakeGit, OutputIsStrippedDecodedAndRedacted) {
  auto runner = runner_with("printf '  \\377 https://user:tok@example.com/r.git \\r\\n\\n'; "
                            "printf 'password: hunter2\\n  password: kept\\n' >&2");
  auto result = runner.run(dir_.path(), {"x"});
  EXPECT_EQ(result.stdout, "\ufffd https://***@example.com/r.git");
  EXPECT_EQ(result.stderr, "password=***\n  password: kept");
  auto blank = runner_with("printf ' \\t\\n '");
  EXPECT_EQ(blank.run(dir_.path(), {"x"}).stdout, "");
}

TEST_F(FakeGit, NonZeroExitIsAResultWithoutCheckAndGit010WithIt) {
  auto runner = runner_with("echo '  fatal: not a git repository  ' >&2; exit 128");
  auto result = runner.run(dir_.path(), {"status"}, {.check = false});
  EXPECT_EQ(result, (GitCommandResult{128, "", "fatal: not a git repository"}));
  try {
    runner.run(dir_.path(), {"status"});
    FAIL();
  } catch (const domain::AppGitError& e) {
    EXPECT_EQ(e.code(), "GIT-010");
    EXPECT_EQ(e.message(), "Git 命令失败：fatal: not a git repository");
    EXPECT_FALSE(e.fix_hint());
  }
  const std::pair<std::string, std::string> cases[] = {
      {"echo out; exit 1", "Git 命令失败：out"},
      {"exit 128", "Git 命令失败：exit=128"},
      {"echo 'line one' >&2; echo 'line two' >&2; exit 2", "Git 命令失败：line one\nline two"},
      {"echo 'https://u:secret@h/x' >&2; exit 2", "Git 命令失败：https://***@h/x"},
  };
  for (const auto& [body, message] : cases) {
    try {
      runner_with(body).run(dir_.path(), {"x"});
      FAIL() << body;
    } catch (const domain::AppGitError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST_F(FakeGit, MissingExecutableOrDirectoryIsGit001WithItsCause) {
  for (auto [executable, cwd] : {std::pair{(dir_ / "no-git").string(), dir_.path()},
                                 std::pair{std::string("corvix-no-such-git"), dir_.path()},
                                 std::pair{std::string("/bin/true"), dir_ / "missing"}}) {
    try {
      GitRunner({.executable = executable}).run(cwd, {"status"});
      FAIL() << executable;
    } catch (const domain::AppError& e) {
      EXPECT_NE(dynamic_cast<const domain::GitUnavailableError*>(&e), nullptr);
      EXPECT_EQ(e.code(), "GIT-001");
      EXPECT_EQ(e.message(), "未找到 Git。");
      EXPECT_EQ(e.fix_hint(), "安装 Git 2.30+ 后重新打开终端。");
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      ASSERT_NE(nested, nullptr);
      EXPECT_TRUE(nested->nested_ptr());
    }
  }
}

TEST_F(FakeGit, OtherStartFailuresAreNotCoded) {
  corvix::testing::write_file(dir_ / "git", "not executable");
  EXPECT_THROW(GitRunner({.executable = (dir_ / "git").string()}).run(dir_.path(), {"x"}), std::system_error);
}

TEST_F(FakeGit, TimeOutKillsEverythingAndNamesTheSubcommand) {
  write_script(dir_ / "git", "sleep 60 & echo $! > '" + (dir_ / "pid").string() + "'\nwait");
  GitRunner runner({.timeout = 0.5, .executable = (dir_ / "git").string()});
  const auto start = std::chrono::steady_clock::now();
  try {
    runner.run(dir_.path(), {"ls-remote", "origin"});
    FAIL();
  } catch (const domain::AppGitError& e) {
    EXPECT_EQ(e.code(), "GIT-010");
    EXPECT_EQ(e.message(), "Git 命令执行超时：git ls-remote");
    EXPECT_NE(dynamic_cast<const std::nested_exception*>(&e), nullptr);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  const int sleeper = std::stoi(read_file(dir_ / "pid"));
  EXPECT_TRUE(corvix::testing::process_gone_soon(sleeper));
}

TEST(Redact, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:token@host/x.git", "https://***@host/x.git"},
      {"HTTP://tok@host", "HTTP://***@host"},
      {"https://u:p@ss@host/x", "https://***@host/x"},
      {"fetch https://a@h/1 and https://b:c@h/2", "fetch https://***@h/1 and https://***@h/2"},
      {"https://host/path@v1", "https://host/path@v1"},
      {"ssh://git@host/x.git", "ssh://git@host/x.git"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"mail me at a@b.c https://host/", "mail me at a@b.c https://host/"},
      {"password: hunter2", "password=***"},
      {"Authorization: Basic dXNlcjp0b2s=", "Authorization=***"},
      {"TOKEN = abc", "TOKEN=***"},
      {"x\ntoken=abc\ny", "x\ntoken=***\ny"},
      {" password: kept", " password: kept"},
      {"password:\nnext line", "password=***"},
      {"token\n= value", "token=***"},
      {"passwords: x", "passwords: x"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(_redact(input), expected) << input;
}

}  // namespace
}  // namespace corvix::app::services::repolane
