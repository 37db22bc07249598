// Which paths need a key, which key a request presents, and when identity
// headers are believed.
#include <gtest/gtest.h>

#include "corvix/mcp/gatewarden.h"

namespace corvix::mcp::gatewarden {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Task<void> never_called(Scope, Receive, Send) { co_return; }

Json scope_with(const std::string& query, const Headers& headers, Json client = Json::array({"127.0.0.1", 5000})) {
  Json scope = {{"type", "http"}, {"method", "GET"}, {"path", "/mcp"}, {"query_string", query}};
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back(Json::array({name, value}));
  scope["headers"] = list;
  if (!client.is_null()) scope["client"] = client;
  return scope;
}

ApiKeyGatewarden make_guard(GatewardenOptions options = {}) { return ApiKeyGatewarden(never_called, std::move(options)); }

struct KeyCase {
  const char* name;
  std::string query;
  Headers headers;
  std::optional<std::string> expected;
};

TEST(KeyExtraction, FollowsQueryThenAuthorizationThenProxyHeader) {
  const std::vector<KeyCase> cases = {
      {"first non-empty api_key wins", "api_key=&api_key=K&api_key=L", {}, "K"},
      {"escaped blanks stay in the key", "api_key=%20K%20", {}, " K "},
      {"plus is a blank", "api_key=+K+", {}, " K "},
      {"upper-case name is not the key", "API_KEY=K", {}, std::nullopt},
      {"semicolon separates nothing", "a=1;api_key=K", {}, std::nullopt},
      {"semicolon stays in the value", "api_key=K;x=1", {}, "K;x=1"},
      {"piece without = is skipped", "api_key", {{"authorization", "Bearer H"}}, "H"},
      {"query wins over headers", "api_key=Q", {{"authorization", "Bearer H"}}, "Q"},
      {"escape of a lone FF byte becomes U+FFFD", "api_key=%FF", {}, "\xEF\xBF\xBD"},
      {"scheme word in capitals, blanks trimmed", "", {{"authorization", "BEARER   K  "}}, "K"},
      {"Basic skipped, later Bearer taken", "", {{"authorization", "Basic dTpw"}, {"Authorization", "Bearer K2"}}, "K2"},
      {"scheme word alone is skipped", "", {{"authorization", "Bearer"}}, std::nullopt},
      {"scheme word and blanks give the empty key", "", {{"authorization", "Bearer   "}}, ""},
      {"blank before the scheme word", "", {{"authorization", " Bearer K"}}, std::nullopt},
      {"Authorization beats an earlier proxy header", "",
       {{"x-mcp-proxy-auth", "Bearer P"}, {"authorization", "Bearer A"}}, "A"},
      {"proxy header alone", "", {{"X-MCP-Proxy-Auth", "bearer P"}}, "P"},
      {"nothing presented", "x=1", {{"accept", "*/*"}}, std::nullopt},
  };
  const ApiKeyGatewarden guard = make_guard();
  for (const KeyCase& c : cases) {
    EXPECT_EQ(guard.extract_token(scope_with(c.query, c.headers)), c.expected) << c.name;
  }
}

TEST(KeyExtraction, RefusesAQueryThatIsNotUtf8) {
  const ApiKeyGatewarden guard = make_guard();
  EXPECT_THROW(guard.extract_token(scope_with("api_key=\xFF", {{"authorization", "Bearer A"}})), QueryDecodeError);
}

TEST(ProtectedPaths, FollowThePrefixes) {
  struct Case {
    std::optional<std::vector<std::string>> prefixes;
    std::string path;
    bool expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", true},           {std::nullopt, "/anything", true},
      {std::vector<std::string>{}, "/mcp", false},
      {std::vector<std::string>{"/mcp"}, "/mcp", true},  {std::vector<std::string>{"/mcp"}, "/mcp/", true},
      {std::vector<std::string>{"/mcp"}, "/mcpx", true}, {std::vector<std::string>{"/mcp"}, "/MCP", false},
      {std::vector<std::string>{"/mcp"}, "/sse", false}, {std::vector<std::string>{""}, "/sse", true},
  };
  for (const Case& c : cases) {
    const ApiKeyGatewarden guard = make_guard({.protected_path_prefixes = c.prefixes});
    EXPECT_EQ(guard.is_protected_path(c.path), c.expected) << c.path;
  }
}

TEST(TrustedIdentity, NeedsTheTrustOptionAnEmailAndATrustedPeer) {
  const Headers both = {{"x-vantry-user-email", "  Alice@EXAMPLE.com "}, {"x-vantry-user-id", " u-7 "}};
  EXPECT_EQ(make_guard().internal_identity(scope_with("", both)), std::nullopt);

  const ApiKeyGatewarden trusting = make_guard({.trust_upstream_vantry_identity = true});
  EXPECT_EQ(trusting.internal_identity(scope_with("", both)), (Json{{"email", "alice@example.com"}, {"user_id", "u-7"}}));
  EXPECT_EQ(trusting.internal_identity(scope_with("", {{"x-vantry-user-email", "B@x.io"}})),
            (Json{{"email", "b@x.io"}, {"user_id", nullptr}}));
  EXPECT_EQ(trusting.internal_identity(scope_with("", {{"x-vantry-user-email", "  "}, {"x-vantry-user-email", "c@x.io"}})),
            std::nullopt);
  EXPECT_EQ(trusting.internal_identity(scope_with("", {{"x-vantry-user-id", "u-1"}})), std::nullopt);

  // A Unix-socket listener's peer and a mapped loopback address are trusted
  // by default; another host is not, whatever it sends, and neither is a
  // scope that names no peer at all (a TCP peer that could not be read).
  Json from_unix_socket = scope_with("", both, nullptr);
  from_unix_socket["server"] = Json::array({"/run/corvix.sock", nullptr});
  EXPECT_NE(trusting.internal_identity(from_unix_socket), std::nullopt);
  EXPECT_NE(trusting.internal_identity(scope_with("", both, Json::array({"::ffff:127.0.0.1", 1}))), std::nullopt);
  EXPECT_EQ(trusting.internal_identity(scope_with("", both, Json::array({"10.1.2.3", 1}))), std::nullopt);
  EXPECT_EQ(trusting.internal_identity(scope_with("", both, nullptr)), std::nullopt);
  Json unnamed_tcp = scope_with("", both, nullptr);
  unnamed_tcp["server"] = Json::array({"127.0.0.1", 8765});
  EXPECT_EQ(trusting.internal_identity(unnamed_tcp), std::nullopt);

  const ApiKeyGatewarden network = make_guard(
      {.trust_upstream_vantry_identity = true, .trusted_peers = TrustedPeers::parse("10.0.0.0/8, fd00::/8")});
  EXPECT_NE(network.internal_identity(scope_with("", both, Json::array({"10.1.2.3", 1}))), std::nullopt);
  EXPECT_NE(network.internal_identity(scope_with("", both, Json::array({"fd00::5", 1}))), std::nullopt);
  EXPECT_EQ(network.internal_identity(scope_with("", both, Json::array({"127.0.0.1", 1}))), std::nullopt);
  EXPECT_EQ(network.internal_identity(from_unix_socket), std::nullopt);
  const ApiKeyGatewarden unix_only =
      make_guard({.trust_upstream_vantry_identity = true, .trusted_peers = TrustedPeers::parse("unix")});
  EXPECT_NE(unix_only.internal_identity(from_unix_socket), std::nullopt);
  EXPECT_EQ(unix_only.internal_identity(scope_with("", both, nullptr)), std::nullopt);
  EXPECT_EQ(unix_only.internal_identity(scope_with("", both)), std::nullopt);
  EXPECT_THROW(TrustedPeers::parse("10.0.0.0/40"), std::invalid_argument);
  EXPECT_THROW(TrustedPeers::parse("example.com"), std::invalid_argument);
}

TEST(HeaderLookup, TakesTheFirstMatchDecodedAndTrimmed) {
  const Json scope = scope_with("", {{"X-Thing", " a\xFF "}, {"x-thing", "b"}, {"x-blank", " "}});
  EXPECT_EQ(ApiKeyGatewarden::header(scope, "x-thing"), "a\xEF\xBF\xBD");
  EXPECT_EQ(ApiKeyGatewarden::header(scope, "x-blank"), std::nullopt);
  EXPECT_EQ(ApiKeyGatewarden::header(scope, "x-none"), std::nullopt);
}

TEST(FixedKeyCheck, ComparesExactlyAndRedactsUrls) {
  EXPECT_TRUE(constant_time_equals("K", "K"));
  EXPECT_FALSE(constant_time_equals("K", "k"));
  EXPECT_FALSE(constant_time_equals("K", "K "));
  EXPECT_EQ(redact_url("https://user:pw@back.example:8443/v1/mcp/verify-key?token=t#f"),
            "https://back.example:8443/v1/mcp/verify-key");
}

}  // namespace
}  // namespace corvix::mcp::gatewarden
