// A small world for the product-data routes: the web API and the guarded
// MCP endpoint on one loopback server (as `corvix serve` mounts them), the
// loopback fake of the product-data API, the file-service stand-in, a job
// directory in a temporary folder, and the settings in the environment
// pointing at them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvix/api/deps.h"
#include "corvix/api/routers/pricewell.h"
#include "corvix/mcp/gatewarden.h"
#include "corvix/mcp/permissions.h"
#include "corvix/mcp/server.h"
#include "corvix/mcp/tools/pricewell.h"
#include "corvix/support/json_reader.h"
#include "sendbay/sendbay_fixture.h"
#include "testing/fixtures.h"
#include "testing/loopback_server.h"
#include "testing/pricewell_fake.h"
#include "testing/upload_server.h"
#include "testing_mcp/mcp_fixtures.h"

namespace corvix::api::routers::pricewell::testing {

namespace fs = std::filesystem;
using corvix::testing::RawResponse;
using corvix::testing::ScopedEnv;

// The same secret is written into the environment and used to sign tokens, so the tokens made here
// verify.
inline constexpr const char* SECRET = "routes-test-secret-0123456789abcdef";
inline constexpr const char* ANN = "ann@example.com";

// `count` products as the API lists them.
inline Json products(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i)
    list.push_back(Json{{"asin", "B" + std::to_string(1'000'000'000 + i)}, {"title", "商品 " + std::to_string(i)}});
  return Json{{"products", std::move(list)}};
}

class RoutesTest : public ::testing::Test {
 public:
  // A run limit of 100 per day leaves ordinary tests far from the quota. A subclass passes a
  // smaller limit to reach it.
  explicit RoutesTest(std::int64_t daily_limit = 100) {
    // One account answers normally with 1000 tokens, and the other is refused, so tests can pick
    // either outcome by switching CORVIX_PRICEWELL_API_KEYS.
    fake.add_account({.api_key = "key-good", .tokens = 1000, .capacity = 1000});
    fake.add_account({.api_key = "key-forbidden", .forbidden = true});
    fake.set_response("/product", products(60));
    // The fake is started before its base_url() is read into the environment.
    fake.start();
    set("CORVIX_PRICEWELL_BASE_URL", fake.base_url());
    set("CORVIX_PRICEWELL_API_KEYS", "key-good");
    set("CORVIX_PRICEWELL_ACCOUNTS_FILE", std::nullopt);
    set("CORVIX_PRICEWELL_OUTPUT_DIR", (dir.path() / "jobs").string());
    set("CORVIX_PRICEWELL_RESERVE_TOKENS", std::nullopt);
    set("CORVIX_PRICEWELL_DAILY_RUN_LIMIT", std::to_string(daily_limit));
    set("CORVIX_FILE_UPLOAD_ENDPOINT", uploads.url("/v1/file/upload"));
    set(corvix::api::deps::JWT_SECRET_ENV, SECRET);

    mcp = std::make_unique<corvix::mcp::server::McpServer>();
    corvix::mcp::tools::pricewell::register_pricewell_tools(*mcp);
    mcp->add_middleware(std::make_shared<corvix::mcp::permissions::ToolPermissionMiddleware>());
    // The guard checks an API key but trusts an upstream identity header, which is how mcp_client
    // below names its user without the key.
    guard = std::make_shared<corvix::mcp::gatewarden::ApiKeyGatewarden>(
        mcp->http_app(), corvix::mcp::gatewarden::GatewardenOptions{.api_key = "mcp-key",
                                                                      .trust_upstream_vantry_identity = true});
    corvix::web::WebApp web;
    web.include_router(router());
    corvix::http::Mounts mounts;
    // MCP and the web routes are mounted on one app, so REST runs and MCP calls share the same
    // settings and job directory.
    mounts.mount("/mcp", corvix::mcp::gatewarden::ApiKeyGatewarden::as_app(guard));
    mounts.mount(PREFIX, web.app());
    served = std::make_unique<corvix::testing::ServedApp>(mounts.app());
  }

  // Each call adds a guard that lives as long as the fixture, so a test can change a setting
  // midway and have it undone afterwards.
  void set(const std::string& name, std::optional<std::string> value) {
    env.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // A token of `email` with session "s-1", valid for an hour.
  static std::string token(const std::string& email = ANN) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    Json claims = Json{{"email", email},
                       {"sid", "s-1"},
                       {"exp", std::chrono::duration_cast<std::chrono::seconds>(now).count() + 3600}};
    return corvix::api::deps::encode_hs256_jwt(claims, SECRET);
  }

  // Passing std::nullopt sends no Authorization header, to test unauthenticated runs.
  RawResponse run(const Json& body, const std::optional<std::string>& bearer = token()) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (bearer) headers.push_back("Authorization: Bearer " + *bearer);
    return corvix::testing::raw_exchange(served->port(),
                                         corvix::testing::http_request("POST", "/api/v1/pricewell/run", headers, body.dump()));
  }

  RawResponse scenarios() {
    return corvix::testing::raw_exchange(served->port(), corvix::testing::http_request("GET", "/api/v1/pricewell/scenarios"));
  }

  // An MCP client that the trusted upstream proxy vouches for as `email`.
  corvix::testing::McpHttpClient mcp_client(const std::string& email = ANN) {
    corvix::testing::McpHttpClient client(served->port(), {"X-Vantry-User-Email: " + email});
    client.initialize();
    return client;
  }

  static Json body_of(const RawResponse& response) { return corvix::support::parse_json_text(response.body); }

  // The calling user's runs counted today (0 without a counter).
  Json quota_files() {
    const fs::path quota = dir.path() / "jobs" / ".quota";
    Json out = Json::array();
    // Returns an empty array when no run has created the quota folder. Otherwise it returns the
    // contents of every .json counter file found there.
    if (!fs::exists(quota)) return out;
    for (const auto& entry : fs::directory_iterator(quota))
      if (entry.path().extension() == ".json") out.push_back(corvix::support::read_json_file(entry.path()));
    return out;
  }

  // dir is declared first, so its path exists when the constructor writes settings that point into
  // it.
  corvix::testing::TempDir dir;
  corvix::shared::sendbay::testing::CleanUploadEnvironment clean_upload_env;
  corvix::testing::NoProxy no_proxy;
  corvix::testing::FakePricewellApi fake;
  corvix::testing::UploadServer uploads;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  std::unique_ptr<corvix::mcp::server::McpServer> mcp;
  std::shared_ptr<corvix::mcp::gatewarden::ApiKeyGatewarden> guard;
  // Declared last, so its destructor runs first and the server stops before the fake, the uploads
  // and the environment go away.
  std::unique_ptr<corvix::testing::ServedApp> served;  // last: stopped first
};

}  // namespace corvix::api::routers::pricewell::testing
