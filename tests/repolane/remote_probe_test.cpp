#include <gtest/gtest.h>

#include <fstream>

#include "corvix/support/base64.h"
#include "repolane/repolane_fixture.h"
#include "testing/git_http_server.h"

namespace corvix::app::services::repolane {
namespace {

namespace fs = std::filesystem;
using corvix::testing::commit_to_bare;
using corvix::testing::ScopedEnv;
using corvix::testing::TempDir;
using corvix::testing::write_script;

class RemoteProbe : public RepoWorld {
 protected:
  void SetUp() override { fs::create_directories(project_); }
  std::optional<std::string> probe(const std::string& branch = "main") {
    return service_.probe_remote_branch(project_, {.repo_url = remote_url(), .branch = branch});
  }
};

TEST_F(RemoteProbe, ReadsTheBranchOrNothing) {
  EXPECT_EQ(probe(), std::nullopt);
  const std::string tip = commit_to_bare(bare_, "main", {{"a", "1"}});
  EXPECT_EQ(probe(), tip);
  EXPECT_EQ(probe("other"), std::nullopt);
}

TEST_F(RemoteProbe, OnlyTheExactRefIsTheBranch) {
  const std::string decoy = commit_to_bare(bare_, "a/refs/heads/main", {{"decoy", "x"}});
  EXPECT_EQ(probe(), std::nullopt);
  const std::string tip = commit_to_bare(bare_, "main", {{"a", "1"}});
  ASSERT_NE(tip, decoy);
  EXPECT_EQ(probe(), tip);
}

TEST_F(RemoteProbe, MissingRepositoryIsGit010) {
  auto e = expect_app_error("GIT-010", [&] {
    service_.probe_remote_branch(project_, {.repo_url = (dir_ / "nowhere.git").string()});
  });
  EXPECT_EQ(e.message().rfind("Git 远端操作失败：", 0), 0u);
}

class FakeRemote : public ::testing::Test {
 protected:
  OpenGitService service_with(const std::string& body) {
    write_script(dir_ / "git", body);
    return OpenGitService({.runner = std::make_unique<GitRunner>(GitRunnerOptions{.executable = (dir_ / "git").string()})});
  }
  TempDir dir_;
};

TEST_F(FakeRemote, RepositoryNotFoundCountsAsCredentialsOnlyWhenAsked) {
  auto service = service_with("echo 'remote: Repository not found.' >&2; exit 128");
  const std::string url = "https://git.example.com/app.git";
  EXPECT_EQ(error_code_of([&] {
              service.probe_remote_branch(dir_.path(), {.repo_url = url, .repository_not_found_is_auth = true});
            }),
            "GIT-002");
  auto e = expect_app_error("GIT-010", [&] { service.probe_remote_branch(dir_.path(), {.repo_url = url}); });
  EXPECT_EQ(e.message(), "Git 远端操作失败：remote: Repository not found.");
  EXPECT_EQ(error_code_of([&] {
              service.probe_remote_branch_with_basic_auth(dir_.path(), {.repo_url = url, .username = "u", .token = "t"});
            }),
            "GIT-010");
}

TEST_F(FakeRemote, AnAnswerWithoutACommitIdIsNotReady) {
  const std::string upper(40, 'A');
  for (const std::string& line : {upper + "\trefs/heads/main", std::string(64, 'a') + "\trefs/heads/main", std::string("garbage")}) {
    auto service = service_with("printf '%s\\n' '" + line + "'");
    auto e = expect_app_error("GIT-REPO-NOT-READY", [&] {
      service.probe_remote_branch(dir_.path(), {.repo_url = "https://h/app.git", .branch = "main"});
    });
    EXPECT_EQ(e.message(), "Vantry 已登记应用，但仓库 main 暂不可访问。");
    EXPECT_EQ(e.fix_hint(), "稍后重新执行 corvix app init；仓库和 main 由 Vantry 创建。");
  }
}

TEST_F(FakeRemote, BasicAuthEnvironment) {
  // The fake git notes the configuration entries it was given.
  const fs::path seen = dir_ / "seen";
  auto service = service_with("env | grep -E '^GIT_CONFIG_(COUNT|KEY_|VALUE_)' | sort > '" + seen.string() +
                              "'; echo \"trace=${GIT_TRACE-unset}\" >> '" + seen.string() + "'");
  ScopedEnv trace("GIT_TRACE", "1");
  const std::string url = "https://git.example.com/app.git";
  {
    ScopedEnv count("GIT_CONFIG_COUNT", std::nullopt);
    EXPECT_EQ(service.probe_remote_branch_with_basic_auth(dir_.path(), {.repo_url = url, .username = "用户", .token = "tök"}),
              std::nullopt);
    EXPECT_EQ(corvix::testing::read_file(seen),
              "GIT_CONFIG_COUNT=3\n"
              "GIT_CONFIG_KEY_0=credential.helper\n"
              "GIT_CONFIG_KEY_1=http.extraHeader\n"
              "GIT_CONFIG_KEY_2=http." + url + ".extraHeader\n"
              "GIT_CONFIG_VALUE_0=\n"
              "GIT_CONFIG_VALUE_1=\n"
              "GIT_CONFIG_VALUE_2=Authorization: Basic " + corvix::support::base64_encode("用户:tök") + "\n"
              "trace=unset\n");
  }
  {
    ScopedEnv count("GIT_CONFIG_COUNT", "2");
    ScopedEnv k0("GIT_CONFIG_KEY_0", "user.name");
    ScopedEnv v0("GIT_CONFIG_VALUE_0", "kept");
    service.probe_remote_branch_with_basic_auth(dir_.path(), {.repo_url = url, .username = "u", .token = "t"});
    const std::string env = corvix::testing::read_file(seen);
    EXPECT_NE(env.find("GIT_CONFIG_COUNT=5\nGIT_CONFIG_KEY_0=user.name\nGIT_CONFIG_KEY_2=credential.helper\n"
                       "GIT_CONFIG_KEY_3=http.extraHeader\nGIT_CONFIG_KEY_4=http." + url + ".extraHeader\n"
                       "GIT_CONFIG_VALUE_0=kept\n"),
              std::string::npos)
        << env;
  }
  {
    ScopedEnv count("GIT_CONFIG_COUNT", "two");
    EXPECT_THROW(service.probe_remote_branch_with_basic_auth(dir_.path(), {.repo_url = url, .username = "u", .token = "t"}),
                 std::invalid_argument);
  }
}

TEST_F(FakeRemote, SecretIsScrubbedBeforeClassification) {
  auto service = service_with("echo \"remote said: $GIT_CONFIG_VALUE_2 / tok-123456\" >&2; exit 1");
  auto e = expect_app_error("GIT-010", [&] {
    service.probe_remote_branch_with_basic_auth(dir_.path(),
                                                {.repo_url = "https://h/x", .username = "u", .token = "tok-123456"});
  });
  EXPECT_EQ(e.message(), "Git 远端操作失败：remote said: Authorization: Basic *** / ***");
}

TEST_F(FakeRemote, TheTokenIsScrubbedOnlyAsAWholeTokenButInAnyBytes) {
  const std::string sha = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
  struct Case {
    std::string token;
    std::string script;  // what the fake git does
    std::string code;    // of the error, "" for a result
    std::string message;
  };
  const Case cases[] = {
      // A one-letter token must not break the words the classification reads.
      {"e", "echo \"fatal: could not read Username for 'https://h': terminal prompts disabled\" >&2; exit 128",
       "GIT-002", "Git 凭据缺失、失效或无仓库写权限。"},
      // ... nor a commit id.
      {"a", "printf '%s\\trefs/heads/main\\n' " + sha, "", ""},
      // A trailing blank is part of the token, found before stripping.
      {"tok-9 ", "printf 'remote: bad tok-9 ' >&2; exit 1", "GIT-010", "Git 远端操作失败：remote: bad ***"},
      // Bytes that are not UTF-8, found before decoding.
      {"t\xFFk", "printf 'remote: t\\377k rejected\\n' >&2; exit 1", "GIT-010",
       "Git 远端操作失败：remote: *** rejected"},
      // Standing alone it goes, inside a longer word it stays.
      {"abc", "echo 'abc: xabc abc_1 abc-1 (abc)' >&2; exit 1", "GIT-010",
       "Git 远端操作失败：***: xabc abc_1 ***-1 (***)"},
  };
  for (const Case& c : cases) {
    auto service = service_with(c.script);
    const BasicAuthProbeOptions options{.repo_url = "https://h/x", .username = "u", .token = c.token};
    if (c.code.empty()) {
      EXPECT_EQ(service.probe_remote_branch_with_basic_auth(dir_.path(), options), sha) << c.token;
      continue;
    }
    auto e = expect_app_error(c.code, [&] { service.probe_remote_branch_with_basic_auth(dir_.path(), options); });
    EXPECT_EQ(e.message(), c.message) << c.token;
  }
}

TEST_F(FakeRemote, IncompleteCredentialsRunNoGit) {
  auto service = service_with("touch '" + (dir_ / "ran").string() + "'");
  for (auto [user, token] : {std::pair{"", "t"}, std::pair{"u", ""}}) {
    auto e = expect_app_error("GIT-002", [&] {
      service.probe_remote_branch_with_basic_auth(dir_.path(),
                                                  {.repo_url = "https://h/x", .username = user, .token = token});
    });
    EXPECT_EQ(e.message(), "Vantry 返回的 Git 凭据不完整。");
    EXPECT_FALSE(e.fix_hint());
  }
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  // White space is content.
  service.probe_remote_branch_with_basic_auth(dir_.path(), {.repo_url = "https://h/x", .username = " ", .token = "t"});
  EXPECT_TRUE(fs::exists(dir_ / "ran"));
}

// Real smart HTTP on loopback, with the server demanding Basic credentials.
class BasicAuthProbe : public RepoWorld {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    tip_ = commit_to_bare(bare_, "main", {{"a.txt", "a\n"}});
  }
  std::optional<std::string> probe(const std::string& token, const std::string& branch = "main") {
    return service_.probe_remote_branch_with_basic_auth(
        project_, {.repo_url = server_.url("app.git"), .username = "alice", .token = token, .branch = branch});
  }
  corvix::testing::GitHttpServer server_{{.root = dir_ / "platform", .basic_credentials = std::pair{"alice", "s3cr3t-tok"}}};
  std::string tip_;
};

TEST_F(BasicAuthProbe, RightCredentialsReadTheBranch) {
  EXPECT_EQ(probe("s3cr3t-tok"), tip_);
  EXPECT_EQ(probe("s3cr3t-tok", "absent"), std::nullopt);
  EXPECT_EQ(server_.authorizations().front(), "Basic " + corvix::support::base64_encode("alice:s3cr3t-tok"));
  // Nothing of the call stays behind in the project.
  EXPECT_FALSE(fs::exists(project_ / ".git"));
}

TEST_F(BasicAuthProbe, WrongTokenIsGit002AndPlainProbeWithoutCredentialsToo) {
  auto e = expect_app_error("GIT-002", [&] { probe("wrong"); });
  EXPECT_EQ(e.message(), "Git 凭据缺失、失效或无仓库写权限。");
  EXPECT_EQ(error_code_of([&] { service_.probe_remote_branch(project_, {.repo_url = server_.url("app.git")}); }),
            "GIT-002");
}

TEST_F(BasicAuthProbe, GlobalCredentialHelperIsIgnored) {
  // A helper that would hand out the right credentials, and leaves a mark.
  const fs::path helper = dir_ / "helper.sh";
  write_script(helper, "touch '" + (dir_ / "helper-ran").string() + "'; echo username=alice; echo password=s3cr3t-tok");
  corvix::testing::git(dir_.path(), {"config", "--global", "credential.helper", helper.string()});
  EXPECT_EQ(error_code_of([&] { probe("wrong"); }), "GIT-002");
  EXPECT_FALSE(fs::exists(dir_ / "helper-ran"));
  // The plain probe does use it: the helper is real.
  EXPECT_EQ(service_.probe_remote_branch(project_, {.repo_url = server_.url("app.git")}), tip_);
  EXPECT_TRUE(fs::exists(dir_ / "helper-ran"));
}

TEST_F(BasicAuthProbe, ExistingConfigEntriesAreKeptAndOursFollowThem) {
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "http.userAgent");
  ScopedEnv value("GIT_CONFIG_VALUE_0", "corvix-test-agent/1");
  EXPECT_EQ(probe("s3cr3t-tok"), tip_);
  for (const auto& agent : server_.user_agents()) EXPECT_EQ(agent, "corvix-test-agent/1");
}

TEST_F(BasicAuthProbe, Trace2ConfiguredForTheUserSeesNoSecret) {
  const fs::path event = dir_ / "event.log", perf = dir_ / "perf.log", normal = dir_ / "normal.log";
  std::ofstream(sandbox_.global_config(), std::ios::app)
      << "[trace2]\n\teventTarget = " << event.string() << "\n\tperfTarget = " << perf.string()
      << "\n\tnormalTarget = " << normal.string()
      << "\n\tconfigParams = http.*,credential.*\n\tenvVars = GIT_CONFIG_VALUE_0,GIT_CONFIG_VALUE_1,GIT_CONFIG_VALUE_2\n";
  // The configuration is live: any other git traces.
  corvix::testing::git(project_, {"version"});
  ASSERT_TRUE(fs::exists(event));
  for (const auto& file : {event, perf, normal}) fs::remove(file);

  EXPECT_EQ(probe("s3cr3t-tok"), tip_);
  const std::string encoded = corvix::support::base64_encode("alice:s3cr3t-tok");
  for (const auto& file : {event, perf, normal}) {
    if (!fs::exists(file)) continue;
    const std::string text = corvix::testing::read_file(file);
    EXPECT_EQ(text.find(encoded), std::string::npos) << file;
    EXPECT_EQ(text.find("s3cr3t-tok"), std::string::npos) << file;
  }
}

TEST_F(BasicAuthProbe, TheSecretReachesNoOutputNorTrace) {
  const fs::path trace = dir_ / "trace.log";
  ScopedEnv t1("GIT_TRACE_CURL", trace.string());
  ScopedEnv t2("GIT_TRACE_REDACT", "0");
  ScopedEnv t3("GIT_CURL_VERBOSE", "1");
  ScopedEnv t4("GIT_TRACE", "1");
  ScopedEnv t5("GIT_TRACE_PACKET", "1");
  EXPECT_EQ(probe("s3cr3t-tok"), tip_);
  EXPECT_FALSE(fs::exists(trace));

  // A remote that echoes the header it received.
  corvix::testing::GitHttpServer echo({.root = dir_ / "platform", .echo_authorization = true});
  const std::string encoded = corvix::support::base64_encode("alice:s3cr3t-tok");
  try {
    service_.probe_remote_branch_with_basic_auth(
        project_, {.repo_url = echo.url("app.git"), .username = "alice", .token = "s3cr3t-tok"});
    ADD_FAILURE();
  } catch (const domain::AppError& e) {
    EXPECT_EQ(e.code(), "GIT-010");
    EXPECT_NE(e.message().find("echo: Authorization: Basic ***"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find(encoded), std::string::npos);
    EXPECT_EQ(e.message().find("s3cr3t-tok"), std::string::npos);
  }
  EXPECT_EQ(echo.authorizations().front(), "Basic " + encoded);
}

}  // namespace
}  // namespace corvix::app::services::repolane
