// The platform authentication stand-in: the session exchange at the back end
// and the local login's session file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "corvix/auth.h"
#include "corvix/support/log.h"
#include "sendbay/sendbay_fixture.h"

namespace corvix::auth {
namespace {

using corvix::testing::ScopedEnv;
using corvix::testing::ScriptedReply;

// The session file as its owner keeps it: only the owner may read or write.
void write_private(const std::filesystem::path& path, const std::string& content) {
  corvix::testing::write_file(path, content);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The warnings of the logger "corvix.auth" while it lives.
class AuthWarnings {
 public:
  AuthWarnings()
      : previous_(support::set_log_sink([this](const support::LogRecord& record) {
          if (record.logger != "corvix.auth" || record.level != support::LogLevel::warning) return;
          std::lock_guard<std::mutex> lock(mutex_);
          messages_.emplace_back(record.message);
        })) {}
  ~AuthWarnings() { support::set_log_sink(previous_); }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  support::LogSink previous_;
};

class AuthClientTest : public ::testing::Test {
 protected:
  AuthClient client() { return AuthClient({.base_url = server_.url("//"), .session_file = dir_ / "session.json"}); }

  shared::sendbay::testing::CleanUploadEnvironment clean_;
  corvix::testing::NoProxy no_proxy_;
  corvix::testing::UploadServer server_;
  corvix::testing::TempDir dir_;
};

TEST_F(AuthClientTest, TradesASessionForTheTokenInTheReply) {
  const std::pair<const char*, const char*> replies[] = {
      {R"({"code": 0, "data": {"token": "T1"}})", "T1"},
      {R"({"data": {"access_token": "T2"}})", "T2"},
      {R"({"code": "200", "token": "T3"})", "T3"},
      {R"({"access_token": "T4"})", "T4"},
  };
  for (const auto& [body, token] : replies) {
    server_.script({{.body = body}});
    EXPECT_EQ(client().get_token_by_session("S1", "marlo"), token);
  }
  const auto r = server_.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/auth/session/token");
  EXPECT_EQ(r.header("Cookie"), "brisaneUserToken=S1");
  EXPECT_EQ(r.body, R"({"system": "marlo"})");
}

TEST_F(AuthClientTest, RefusalsAndBadRepliesAreAuthErrorsWithoutTheSession) {
  const std::vector<ScriptedReply> replies = {
      {.status = 401, .body = R"({"message": "session SECRET-S expired"})"},
      {.body = "not json"},
      {.body = R"({"code": 40001, "data": {"token": "T"}})"},
      {.body = R"({"code": 0, "data": {}})"},
      {.body = "[]"},
      {.hang_up = true},
  };
  for (const auto& reply : replies) {
    server_.script({reply});
    try {
      client().get_token_by_session("SECRET-S", "marlo");
      ADD_FAILURE() << reply.body;
    } catch (const AuthError& e) {
      EXPECT_EQ(e.code(), "AUTH_ERROR");
      EXPECT_EQ(e.to_dict().dump().find("SECRET-S"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("SECRET-S"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(client().get_token_by_session("S; x=1", "marlo"), std::invalid_argument);
}

TEST_F(AuthClientTest, TheSessionFileGivesTheLocalLoginsCredentials) {
  EXPECT_TRUE(client().build_request_auth("marlo").headers.empty());
  EXPECT_TRUE(client().build_request_auth("marlo").cookies.empty());

  write_private(dir_ / "session.json", R"({"session_id": "L", "token": "LT"})");
  auto auth = client().build_request_auth("marlo");
  EXPECT_EQ(auth.headers, (HeaderMap{{"Authorization", "Bearer LT"}}));
  EXPECT_EQ(auth.cookies, (HeaderMap{{"brisaneUserToken", "L"}}));

  write_private(dir_ / "session.json", R"({"session_id": "L"})");
  auth = client().build_request_auth("marlo");
  EXPECT_TRUE(auth.headers.empty());
  EXPECT_EQ(auth.cookies, (HeaderMap{{"brisaneUserToken", "L"}}));

  for (const char* bad : {"not json", "[]", R"({"token": 5})"}) {
    write_private(dir_ / "session.json", bad);
    EXPECT_THROW(client().build_request_auth("marlo"), AuthError) << bad;
  }
}

TEST_F(AuthClientTest, ASessionFileOthersCouldHaveWrittenIsIgnoredWithAWarning) {
  namespace fs = std::filesystem;
  const fs::path file = dir_ / "session.json";
  const std::string planted = R"({"session_id": "PLANTED", "token": "PLANTED-T"})";
  struct Case {
    const char* what;
    fs::perms mode;
    bool foreign_owner;
    const char* warning;
  };
  const Case cases[] = {
      {"world-writable", static_cast<fs::perms>(0666), false, "的权限过宽（应为 0600），已忽略"},
      {"group-writable", static_cast<fs::perms>(0620), false, "的权限过宽（应为 0600），已忽略"},
      {"world-readable", static_cast<fs::perms>(0644), false, "的权限过宽（应为 0600），已忽略"},
      {"another user's", static_cast<fs::perms>(0600), true, "不属于当前用户，已忽略"},
  };
  for (const Case& c : cases) {
    write_private(file, planted);
    fs::permissions(file, c.mode);
    if (c.foreign_owner && ::chown(file.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
      // Only root may give a file away (CI runs as root); the cases before
      // this last one have run.
      ASSERT_EQ(errno, EPERM) << std::strerror(errno);
      GTEST_SKIP() << "giving the session file to another user needs root";
    }
    AuthWarnings warnings;
    const RequestAuth auth = client().build_request_auth("marlo");
    EXPECT_TRUE(auth.headers.empty()) << c.what;
    EXPECT_TRUE(auth.cookies.empty()) << c.what;
    ASSERT_EQ(warnings.messages().size(), 1u) << c.what;
    EXPECT_EQ(warnings.messages()[0], "本地登录会话文件 " + file.string() + " " + c.warning) << c.what;
    fs::remove(file);
  }
  // Nor is anything but a regular file; a link to a private file is
  // followed.
  fs::create_directory(file);
  {
    AuthWarnings warnings;
    EXPECT_TRUE(client().build_request_auth("marlo").cookies.empty());
    EXPECT_EQ(warnings.messages().size(), 1u);
  }
  fs::remove(file);
  write_private(dir_ / "real.json", R"({"session_id": "L"})");
  fs::create_symlink(dir_ / "real.json", file);
  EXPECT_EQ(client().build_request_auth("marlo").cookies, (HeaderMap{{"brisaneUserToken", "L"}}));
}

TEST_F(AuthClientTest, SettingsComeFromTheEnvironment) {
  EXPECT_EQ(marlo_url(), DEFAULT_MARLO_URL);
  ScopedEnv marlo(std::string(ENV_MARLO_URL), "https://marlo.example.com");
  EXPECT_EQ(marlo_url(), "https://marlo.example.com");
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(session_file_path(), std::filesystem::path("/home/someone/.corvix/session.json"));
  }
  ScopedEnv file(std::string(ENV_SESSION_FILE), "/tmp/s.json");
  EXPECT_EQ(session_file_path(), std::filesystem::path("/tmp/s.json"));
}

}  // namespace
}  // namespace corvix::auth
