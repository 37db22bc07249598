// Which credentials an upload carries: the caller's session id and JWT, the
// MCP request being served, and the auth client's own.
#include <gtest/gtest.h>

#include "corvix/mcp/context.h"
#include "corvix/shared/sendbay/internal.h"
#include "sendbay/sendbay_fixture.h"

namespace corvix::shared::sendbay {
namespace {

using testing::UploadTest;

// Makes an MCP request current for the object's lifetime.
class McpRequest {
 public:
  explicit McpRequest(mcp::context::HeaderList headers)
      : token_(mcp::context::set_mcp_request_headers(std::move(headers))) {}
  ~McpRequest() { mcp::context::reset_mcp_request_headers(token_); }

 private:
  mcp::context::HeadersToken token_;
};

struct Sent {
  std::optional<std::string> authorization;
  std::optional<std::string> api_key;
  std::optional<std::string> cookie;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
  return out << "{" << s.authorization.value_or("-") << " | " << s.api_key.value_or("-") << " | "
             << s.cookie.value_or("-") << "}";
}

class CredentialsTest : public UploadTest {
 protected:
  Sent upload_with(FileUploadClientOptions options) {
    client(std::move(options)).upload(file_, {.purpose = "p"});
    const auto r = server_.requests().back();
    return {r.header("Authorization"), r.header("X-MCP-API-Key"), r.header("Cookie")};
  }
};

TEST_F(CredentialsTest, SessionIdAndJwt) {
  EXPECT_EQ(upload_with({.jwt = "J", .session_id = "S"}), (Sent{"Bearer J", std::nullopt, "brisaneUserToken=S"}));
  EXPECT_TRUE(auth_->token_calls.empty());

  EXPECT_EQ(upload_with({.jwt = "", .session_id = "S"}), (Sent{"Bearer token-of-S", std::nullopt, "brisaneUserToken=S"}));
  EXPECT_EQ(auth_->token_calls, (std::vector<std::pair<std::string, std::string>>{{"S", "marlo"}}));

  EXPECT_EQ(upload_with({.jwt = "J", .session_id = ""}), (Sent{"Bearer J", std::nullopt, std::nullopt}));
  EXPECT_TRUE(auth_->auth_calls.empty());
}

TEST_F(CredentialsTest, McpRequestHeadersAreLaidOverTheCallersOnes) {
  McpRequest request({{"authorization", "Bearer mcp"}, {"x-mcp-api-key", "K"}, {"host", "mcp.example.com"},
                      {"x-vantry-user-id", "7"}});
  EXPECT_EQ(upload_with({.jwt = "J", .session_id = "S"}), (Sent{"Bearer mcp", "K", "brisaneUserToken=S"}));
  EXPECT_EQ(upload_with({.jwt = "J"}), (Sent{"Bearer mcp", "K", std::nullopt}));
  // Only the credential headers travel on.
  const auto r = server_.requests().back();
  EXPECT_NE(r.header("Host"), "mcp.example.com");
  EXPECT_EQ(r.header("x-vantry-user-id"), std::nullopt);
}

TEST_F(CredentialsTest, AnMcpApiKeyAloneIsSentWithNothingAdded) {
  McpRequest request(mcp::context::HeaderList{{"x-mcp-api-key", "K"}});
  auth_->request_auth = {.headers = {{"Authorization", "Bearer local"}}, .cookies = {{"brisaneUserToken", "L"}}};
  EXPECT_EQ(upload_with({}), (Sent{std::nullopt, "K", std::nullopt}));
  EXPECT_TRUE(auth_->auth_calls.empty());
}

TEST_F(CredentialsTest, OtherwiseTheAuthClientsCredentialsWithTheMcpHeadersOverThem) {
  auth_->request_auth = {.headers = {{"Authorization", "Bearer local"}}, .cookies = {{"brisaneUserToken", "L"}}};
  EXPECT_EQ(upload_with({}), (Sent{"Bearer local", std::nullopt, "brisaneUserToken=L"}));
  EXPECT_EQ(auth_->auth_calls, std::vector<std::string>{"marlo"});

  // An empty key is no key, and is forwarded empty.
  McpRequest request(mcp::context::HeaderList{{"X-MCP-API-Key", ""}});
  EXPECT_EQ(upload_with({}), (Sent{"Bearer local", "", "brisaneUserToken=L"}));
  EXPECT_EQ(auth_->auth_calls.size(), 2u);

  auth_->request_auth = {};
  EXPECT_EQ(upload_with({}), (Sent{std::nullopt, "", std::nullopt}));
}

TEST(McpApiKey, CountsOnlyANonEmptyValueUnderTheExactName) {
  const std::pair<HeaderMap, bool> cases[] = {
      {{{"X-MCP-API-Key", "k"}}, true},
      {{{"x-mcp-api-key", "k"}}, false},
      {{{"X-MCP-API-Key", ""}}, false},
      {{}, false},
  };
  for (const auto& [headers, expected] : cases) EXPECT_EQ(has_mcp_api_key(headers), expected);
}

TEST(McpForwardedHeaders, NoRequestForwardsNothing) {
  EXPECT_TRUE(forwarded_mcp_request_headers().empty());
  McpRequest request({{"Authorization", "Bearer m"}, {"X-Mcp-Api-Key", "k"}, {"cookie", "a=b"}});
  EXPECT_EQ(forwarded_mcp_request_headers(), (HeaderMap{{"Authorization", "Bearer m"}, {"X-MCP-API-Key", "k"}}));
}

TEST_F(CredentialsTest, ARealAuthClientTradesTheSessionAtTheBackEnd) {
  corvix::testing::ScopedEnv marlo(std::string(auth::ENV_MARLO_URL), server_.url("/"));
  server_.script({{.body = R"({"code": 0, "data": {"token": "T-from-backend"}})"}, {}});
  const auto upload = client({.auth_client = std::make_shared<auth::AuthClient>(), .session_id = "S"});
  upload.upload(file_, {.purpose = "p"});
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/auth/session/token");
  EXPECT_EQ(requests[0].header("Cookie"), "brisaneUserToken=S");
  EXPECT_EQ(requests[0].body, R"({"system": "marlo"})");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer T-from-backend");
  EXPECT_EQ(requests[1].header("Cookie"), "brisaneUserToken=S");
}

TEST_F(CredentialsTest, WithoutAnyCredentialsTheServicesRefusalIsTheTypedError) {
  corvix::testing::ScopedEnv session_file(std::string(auth::ENV_SESSION_FILE), (dir_ / "none.json").string());
  server_.script({{.status = 401, .body = R"({"code": "UNAUTHENTICATED", "message": "请先登录"})"}});
  try {
    client({.auth_client = std::make_shared<auth::AuthClient>()}).upload(file_, {.purpose = "p"});
    FAIL();
  } catch (const FileUploadHttpError& e) {
    EXPECT_EQ(e.to_dict().dump(),
              R"({"code":"FILE_UPLOAD_HTTP_ERROR","message":"请先登录","status_code":401,"business_code":"UNAUTHENTICATED"})");
  }
  const auto r = server_.requests().at(0);
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
  EXPECT_EQ(r.header("Cookie"), std::nullopt);
}

}  // namespace
}  // namespace corvix::shared::sendbay
