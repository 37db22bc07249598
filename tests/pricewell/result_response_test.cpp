// The answer of a run's envelope: its status, its Retry-After, its body.
#include <gtest/gtest.h>

#include "corvix/api/routers/pricewell.h"
#include "corvix/support/json_reader.h"

namespace corvix::api::routers::pricewell {
namespace {

// Turns literal JSON text into a Json value for the table below.
Json parse(const std::string& text) { return corvix::support::parse_json_text(text); }

// Builds a failed envelope: success false, data null, and the given error value.
Json failure(Json error) { return Json{{"success", false}, {"data", nullptr}, {"error", std::move(error)}}; }

// A status other than 200 is chosen only when "success" is not taken as true. The number 1 counts
// as true, but the text "true" does not, so that case falls to its code and gets 403. The auth
// code maps to 401, forbidden to 403, and rate-limited or quota codes to 429. Any other code, an
// empty or missing code, or an error that is not an object gives 200.
TEST(PricewellResultResponse, ChoosesTheStatusByCodeAndKeepsTheEnvelope) {
  const struct {
    const char* what;
    Json result;
    int status;
    // Retry-After appears only on 429, and only for a number or for text with no control bytes.
    // For example, 1.5 becomes "1.5", while text holding CR, LF, a tab or \x01 is dropped.
    std::optional<std::string> retry_after;
  } cases[] = {
      {"success", parse(R"({"success": true, "data": {"rows": [1]}, "error": null})"), 200, std::nullopt},
      {"success with a retry time", parse(R"({"success": true, "error": {"code": "PRICEWELL_RATE_LIMITED", "retry_after_seconds": 30}})"), 200, std::nullopt},
      {"success given as 1", parse(R"({"success": 1, "error": null})"), 200, std::nullopt},
      {"success given as text", parse(R"({"success": "true", "error": {"code": "PRICEWELL_FORBIDDEN"}})"), 403, std::nullopt},
      {"auth", failure({{"code", "PRICEWELL_AUTH_ERROR"}, {"retry_after_seconds", 30}}), 401, std::nullopt},
      {"forbidden", failure({{"code", "PRICEWELL_FORBIDDEN"}, {"retry_after_seconds", 30}}), 403, std::nullopt},
      {"rate limited, 30", failure({{"code", "PRICEWELL_RATE_LIMITED"}, {"retry_after_seconds", 30}}), 429, "30"},
      {"rate limited, 0", failure({{"code", "PRICEWELL_RATE_LIMITED"}, {"retry_after_seconds", 0}}), 429, "0"},
      {"rate limited, null", failure({{"code", "PRICEWELL_RATE_LIMITED"}, {"retry_after_seconds", nullptr}}), 429, std::nullopt},
      {"rate limited, missing", failure({{"code", "PRICEWELL_RATE_LIMITED"}}), 429, std::nullopt},
      {"quota, text", failure({{"code", "PRICEWELL_QUOTA_INSUFFICIENT"}, {"retry_after_seconds", "120"}}), 429, "120"},
      {"quota, fraction", failure({{"code", "PRICEWELL_QUOTA_INSUFFICIENT"}, {"retry_after_seconds", 1.5}}), 429, "1.5"},
      {"quota, line break", failure({{"code", "PRICEWELL_QUOTA_INSUFFICIENT"}, {"retry_after_seconds", "30\r\nSet-Cookie: a=b"}}), 429, std::nullopt},
      {"quota, line feed", failure({{"code", "PRICEWELL_QUOTA_INSUFFICIENT"}, {"retry_after_seconds", "30\nX: y"}}), 429, std::nullopt},
      {"quota, control byte", failure({{"code", "PRICEWELL_QUOTA_INSUFFICIENT"}, {"retry_after_seconds", "3\x01"}}), 429, std::nullopt},
      {"quota, tab", failure({{"code", "PRICEWELL_QUOTA_INSUFFICIENT"}, {"retry_after_seconds", "3\t0"}}), 429, std::nullopt},
      {"other code", failure({{"code", "PRICEWELL_CONFIG_ERROR"}, {"retry_after_seconds", 30}}), 200, std::nullopt},
      {"empty code", failure({{"code", ""}}), 200, std::nullopt},
      {"no code", failure(Json::object()), 200, std::nullopt},
      {"code 0", failure({{"code", 0}}), 200, std::nullopt},
      {"error null", failure(nullptr), 200, std::nullopt},
      {"error a text", failure("PRICEWELL_RATE_LIMITED"), 200, std::nullopt},
      {"no error at all", parse(R"({"success": false})"), 200, std::nullopt},
  };
  for (const auto& c : cases) {
    const corvix::web::Response response = _pricewell_result_response(c.result);
    EXPECT_EQ(response.status_code, c.status) << c.what;
    std::optional<std::string> retry_after;
    for (const auto& [name, value] : response.headers)
      if (name == "retry-after") retry_after = value;
    EXPECT_EQ(retry_after, c.retry_after) << c.what;
    // No header other than retry-after may be set.
    EXPECT_EQ(response.headers.size(), c.retry_after ? 1u : 0u) << c.what;
    ASSERT_TRUE(response.json) << c.what;
    // The envelope is passed through unchanged as the response body.
    EXPECT_EQ(*response.json, c.result) << c.what;
  }
}

TEST(PricewellResultResponse, RefusesAResultThatIsNoObject) {
  // Null and arrays are refused with std::invalid_argument, not turned into a response.
  EXPECT_THROW(_pricewell_result_response(Json()), std::invalid_argument);
  EXPECT_THROW(_pricewell_result_response(Json::array()), std::invalid_argument);
}

TEST(PricewellRouter, HoldsTheTwoDocumentedRoutes) {
  // Exactly two routes are registered, in this order. The scenario list needs no dependency, while
  // a run depends on user_email.
  const auto& routes = router().routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method + " " + routes[0].path, "GET /api/v1/pricewell/scenarios");
  EXPECT_EQ(routes[0].description, SCENARIOS_DOC);
  EXPECT_TRUE(routes[0].dependencies.empty());
  EXPECT_EQ(routes[1].method + " " + routes[1].path, "POST /api/v1/pricewell/run");
  EXPECT_EQ(routes[1].name, "pricewell_run");
  ASSERT_EQ(routes[1].dependencies.size(), 1u);
  EXPECT_EQ(routes[1].dependencies[0].name, "user_email");
  EXPECT_EQ(routes[1].tags, std::vector<std::string>{"pricewell"});
}

}  // namespace
}  // namespace corvix::api::routers::pricewell
