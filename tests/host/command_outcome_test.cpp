// Every command ends with a record or a coded error, whatever fails, and
// says so when its output cannot be written.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvix/support/json.h"
#include "corvix/support/process.h"
#include "host/corvix_command.h"
#include "testing/fixtures.h"
#include "testing/git_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvix::support::Environment;
using corvix::testing::run_corvix;
using Json = ::corvix::support::Json;

class CommandOutcome : public ::testing::Test {
 protected:
  CommandOutcome() {
    corvix::testing::make_bare(bare_);
    corvix::testing::write_file(dir_ / "afile", "a file\n");
  }
  corvix::testing::GitSandbox sandbox_;
  corvix::testing::TempDir dir_;
  fs::path bare_ = dir_ / "app.git";
};

TEST_F(CommandOutcome, EveryFailureIsACodedRecordNeverAnAbort) {
  const fs::path odd_origin = dir_ / "odd-origin";
  corvix::testing::make_repo_with_commit(odd_origin, "main", {});
  corvix::testing::git(odd_origin, {"remote", "add", "origin", "https://h:99999/x.git"});
  fs::create_directories(dir_ / "plain");
  const std::string bare = bare_.string();
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::string code;
  };
  const Case cases[] = {
      {{"app", "init", (dir_ / "afile" / "sub").string(), "--repo-url", bare}, {}, "UNEXPECTED"},
      {{"app", "init", (dir_ / std::string(300, 'd')).string(), "--repo-url", bare}, {}, "UNEXPECTED"},
      {{"app", "init", (dir_ / "p").string(), "--repo-url", "https://h/caf\xE9.git"}, {}, "GIT-INVALID-URL"},
      {{"app", "push", (dir_ / "plain").string(), "--repo-url", "https://h/\xFF", "--message", "m"}, {}, "GIT-INVALID-URL"},
      {{"app", "init", (dir_ / "p").string(), "--repo-url", bare, "--branch", "caf\xE9"}, {}, "GIT-INVALID-BRANCH"},
      {{"app", "probe", (dir_ / "plain").string(), "--repo-url", bare, "--username", "u"},
       {{"GIT_CONFIG_COUNT", "abc"}, {"CORVIX_GIT_TOKEN", "t"}},
       "UNEXPECTED"},
      {{"app", "init", odd_origin.string(), "--repo-url", bare}, {}, "UNEXPECTED"},
      {{"app", "migrate", "status", (dir_ / "afile").string()}, {}, ""},  // whatever its code, one record
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const auto r = run_corvix(args, {.extra_env = c.env});
    const std::string shown = args[1] + " " + args[2];
    EXPECT_EQ(r.exit_code, 1) << shown << "\n" << r.out << r.err;
    Json record;
    ASSERT_NO_THROW(record = Json::parse(r.out)) << shown << "\n" << r.out << r.err;
    ASSERT_TRUE(record.contains("error")) << r.out;
    if (!c.code.empty()) {
      EXPECT_EQ(record["error"]["code"], c.code) << shown << "\n" << r.out;
    }
    EXPECT_TRUE(record["error"]["message"].is_string()) << r.out;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "p"));
}

TEST_F(CommandOutcome, AnUnexpectedFailureIsRedactedAndShownWithoutJsonToo) {
  const fs::path under_file = dir_ / "afile" / "https://alice:s3cret@host" / "x";
  const auto json = run_corvix({"app", "init", under_file.string(), "--repo-url", bare_.string(), "--json"});
  EXPECT_EQ(json.exit_code, 1);
  const Json error = Json::parse(json.out)["error"];
  EXPECT_EQ(error, Json::parse(R"({"code": "UNEXPECTED", "message": ")" + error["message"].get<std::string>() +
                               R"(", "fix_hint": null, "detail": null})"));
  EXPECT_NE(error["message"].get<std::string>().find("https://***@host"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("s3cret"), std::string::npos);

  const auto plain = run_corvix({"app", "init", under_file.string(), "--repo-url", bare_.string()});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err.rfind("UNEXPECTED: ", 0), 0u) << plain.err;
  EXPECT_EQ(plain.err.find("s3cret"), std::string::npos);
}

// Runs corvix with stdout on `stdout_fd` (through `wrapper` when given: a
// shell line that ends in exec "$@"); returns its exit status and stderr.
std::pair<int, std::string> run_with_stdout(int stdout_fd, const std::vector<std::string>& args,
                                            const std::string& wrapper = "") {
  corvix::testing::TempDir dir;
  const fs::path err_path = dir / "stderr";
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argv{CORVIX_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!wrapper.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", wrapper, "sh"});
  const pid_t pid = corvix::testing::spawn_program(
      {.argv = argv, .env = corvix::support::current_environment(), .stdout_fd = stdout_fd, .stderr_fd = err_fd});
  ::close(err_fd);
  const std::optional<int> status = corvix::testing::wait_for_exit(pid, 30s);
  if (!status) {
    ::kill(pid, SIGKILL);
    corvix::testing::wait_for_exit(pid, 5s);
    return {-1, "still running"};
  }
  return {WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status), corvix::testing::read_file(err_path)};
}

TEST_F(CommandOutcome, OutputThatCannotBeWrittenIsAFailure) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const auto& args : {std::vector<std::string>{"app", "ensure-git", "--json"},
                           std::vector<std::string>{"app", "ensure-git"}}) {
    const auto [status, err] = run_with_stdout(full, args);
    EXPECT_EQ(status, 1) << args.size();
    EXPECT_NE(err.find("cannot write the output: No space left on device"), std::string::npos) << err;
  }
  ::close(full);

  // A reader that has gone away, with SIGPIPE ignored as some callers leave it.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const auto [status, err] = run_with_stdout(fds[1], {"app", "ensure-git", "--json"}, "trap '' PIPE; exec \"$@\"");
  ::close(fds[1]);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("cannot write the output: Broken pipe"), std::string::npos) << err;
}

}  // namespace
