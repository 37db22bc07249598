// The platform authentication stand-in: the session exchange at the back end
// and the local login's session file.
#include <gtest/gtest.h>

#include "corvix/auth.h"
#include "sendbay/sendbay_fixture.h"

namespace corvix::auth {
namespace {

using corvix::testing::ScopedEnv;
using corvix::testing::ScriptedReply;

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

  corvix::testing::write_file(dir_ / "session.json", R"({"session_id": "L", "token": "LT"})");
  auto auth = client().build_request_auth("marlo");
  EXPECT_EQ(auth.headers, (HeaderMap{{"Authorization", "Bearer LT"}}));
  EXPECT_EQ(auth.cookies, (HeaderMap{{"brisaneUserToken", "L"}}));

  corvix::testing::write_file(dir_ / "session.json", R"({"session_id": "L"})");
  auth = client().build_request_auth("marlo");
  EXPECT_TRUE(auth.headers.empty());
  EXPECT_EQ(auth.cookies, (HeaderMap{{"brisaneUserToken", "L"}}));

  for (const char* bad : {"not json", "[]", R"({"token": 5})"}) {
    corvix::testing::write_file(dir_ / "session.json", bad);
    EXPECT_THROW(client().build_request_auth("marlo"), AuthError) << bad;
  }
  std::filesystem::remove(dir_ / "session.json");
  std::filesystem::create_directory(dir_ / "session.json");
  EXPECT_THROW(client().build_request_auth("marlo"), AuthError);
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
