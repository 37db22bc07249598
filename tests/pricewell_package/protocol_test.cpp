/*
 * Checks the Pricewell protocol helpers. request_url builds a query from JSON params, and the key
 * goes only into the Authorization header and is masked in any text. read_reply turns a reply into
 * a JSON object or throws PricewellApiError. api_error_for maps a status and body to a code, a
 * message and a retry delay. Timeouts and network failures, which have no reply, get codes of
 * their own.
 */
#include "corvix/pricewell/api/protocol.h"

#include <gtest/gtest.h>

namespace corvix::pricewell::api {
namespace {

using domain::PricewellApiError;

// Long enough for redact_key to mask it.
constexpr const char* kSecretKey = "k3y-SECRET-0123456789";

TEST(PricewellProtocol, RequestUrl) {
  const Json params = Json::parse(R"({"domain": 1, "asin": "B01,B02", "stats": true, "offers": false,
      "skip": null, "term": "usb hub & café", "ratio": 0.5, "selection": {"title": "hub", "page": 0},
      "ids": [1, "x", null], "nested": [{"a": 1}]})");
  // Null params are left out, booleans become 1 and 0, arrays join their scalars with commas and
  // drop nulls, objects and nested arrays become JSON text, and every value is percent-encoded,
  // with spaces as %20 and é as its UTF-8 bytes.
  EXPECT_EQ(request_url("http://127.0.0.1:8080", "/product", params),
            "http://127.0.0.1:8080/product?domain=1&asin=B01%2CB02&stats=1&offers=0&term=usb%20hub%20%26%20caf%C3%A9"
            "&ratio=0.5&selection=%7B%22title%22%3A%20%22hub%22%2C%20%22page%22%3A%200%7D&ids=1%2Cx"
            "&nested=%5B%7B%22a%22%3A%201%7D%5D");
  EXPECT_EQ(request_url("https://api.example.com/v1", "/token", nullptr), "https://api.example.com/v1/token");
  EXPECT_EQ(request_url("https://h", "/a/b-c_d", Json::object()), "https://h/a/b-c_d");
  // A path must start with a single slash and contain no dot segments, empty segments, query,
  // fragment, space or non-ASCII character, and it must not be empty.
  for (const char* bad : {"product", "/../x", "/a/./b", "//x", "/a?b=1", "/a#b", "/a b", "/é", ""})
    EXPECT_THROW(request_url("https://h", bad, nullptr), std::invalid_argument) << bad;
  // params must be an object or null.
  EXPECT_THROW(request_url("https://h", "/x", Json::array()), std::invalid_argument);
}

TEST(PricewellProtocol, KeyOnlyInTheHeaderAndRedactedFromTexts) {
  EXPECT_EQ(authorization_header(kSecretKey), std::string("Bearer ") + kSecretKey);
  // Every occurrence of the key is masked.
  EXPECT_EQ(redact_key(std::string("key=") + kSecretKey + " and " + kSecretKey, kSecretKey), "key=*** and ***");
  EXPECT_EQ(redact_key("nothing", ""), "nothing");
  // The key is masked even inside a longer word.
  EXPECT_EQ(redact_key(std::string("id_") + kSecretKey + "x", kSecretKey), "id_***x");
  // A key shorter than 16 bytes is left as it stands: it would mask words.
  EXPECT_EQ(redact_key("no seller test-seller in a test run", "test"), "no seller test-seller in a test run");
}

TEST(PricewellProtocol, SuccessfulReplies) {
  EXPECT_EQ(read_reply({.status = 200, .body = R"({"tokensLeft": 5})"}, kSecretKey), Json::parse(R"({"tokensLeft": 5})"));
  // A 200 reply must hold a JSON object; an array, null, HTML or an empty body becomes
  // PRICEWELL_BAD_RESPONSE, still carrying status 200.
  for (const char* body : {"[1]", "null", "<html>", ""}) {
    try {
      read_reply({.status = 200, .body = body}, kSecretKey);
      ADD_FAILURE() << body;
    } catch (const PricewellApiError& e) {
      EXPECT_EQ(e.code(), "PRICEWELL_BAD_RESPONSE") << body;
      EXPECT_EQ(e.status_code(), 200);
    }
  }
}

TEST(PricewellProtocol, ErrorRepliesByStatus) {
  struct Case {
    int status;
    const char* body;
    std::optional<std::string> retry_after;
    const char* code;
    const char* message;
    std::optional<std::int64_t> retry;
  };
  const std::string long_message(400, 'm');
  // The message is taken from error.message, error or message, with whitespace collapsed and the
  // key masked, and an empty or unreadable body leaves only the status text; 402 takes its retry
  // from refillIn in milliseconds rounded up (1500 gives 2), 429 takes the trimmed Retry-After ("
  // 30 " gives 30) and ignores a date, and 302 falls under the server error code.
  const Case cases[] = {
      {401, R"({"error": {"message": "invalid key k3y-SECRET-0123456789"}})", {}, "PRICEWELL_AUTH_ERROR",
       "Pricewell API 密钥无效或已失效（HTTP 401）：invalid key ***", {}},
      {402, R"({"tokensLeft": -3, "refillIn": 1500, "error": {"message": "not enough tokens"}})", {},
       "PRICEWELL_QUOTA_INSUFFICIENT", "Pricewell 账号额度不足（HTTP 402）：not enough tokens", 2},
      {403, R"({"message": "  no\n\taccess  "})", {}, "PRICEWELL_FORBIDDEN",
       "Pricewell 账号无权访问该接口（HTTP 403）：no access", {}},
      {404, "not json", {}, "PRICEWELL_NOT_FOUND", "Pricewell 接口不存在（HTTP 404）", {}},
      {429, R"({"error": "slow down", "refillIn": 9000})", " 30 ", "PRICEWELL_RATE_LIMITED",
       "Pricewell 请求过于频繁，请稍后重试（HTTP 429）：slow down", 30},
      {429, "{}", "Wed, 21 Oct 2026 07:28:00 GMT", "PRICEWELL_RATE_LIMITED",
       "Pricewell 请求过于频繁，请稍后重试（HTTP 429）", {}},
      {400, R"({"error": {"message": ""}})", {}, "PRICEWELL_BAD_REQUEST", "Pricewell 请求无效（HTTP 400）", {}},
      {503, "", "0", "PRICEWELL_SERVER_ERROR", "Pricewell 服务暂时不可用（HTTP 503）", 0},
      {302, "", {}, "PRICEWELL_SERVER_ERROR", "Pricewell 服务暂时不可用（HTTP 302）", {}},
  };
  for (const auto& c : cases) {
    const PricewellApiError e = api_error_for({.status = c.status, .body = c.body, .retry_after = c.retry_after}, kSecretKey);
    EXPECT_EQ(e.code(), c.code) << c.status;
    EXPECT_EQ(e.message(), c.message) << c.status;
    EXPECT_EQ(e.status_code(), c.status);
    EXPECT_EQ(e.retry_after_seconds(), c.retry) << c.status;
    // read_reply throws for every one of these statuses.
    EXPECT_THROW(read_reply({.status = c.status, .body = c.body}, kSecretKey), PricewellApiError);
  }
  const auto cut = api_error_for({.status = 500, .body = Json{{"message", long_message}}.dump()}, kSecretKey);
  // A message longer than 300 characters is cut to 300 and followed by an ellipsis.
  EXPECT_EQ(cut.message(), "Pricewell 服务暂时不可用（HTTP 500）：" + std::string(300, 'm') + "…");
  // An unset retry shows as null in the record.
  EXPECT_EQ(cut.to_dict(), Json::parse(R"({"code": "PRICEWELL_SERVER_ERROR", "message": ")" + cut.message() +
                                       R"(", "status_code": 500, "retry_after_seconds": null})"));
}

TEST(PricewellProtocol, ErrorsWithoutAReply) {
  const auto timeout = timeout_error(std::chrono::duration<double>(2.5));
  EXPECT_EQ(timeout.code(), "PRICEWELL_TIMEOUT");
  // The timeout message gives the duration in seconds, and the error has no status.
  EXPECT_EQ(timeout.message(), "Pricewell 请求超时（2.5 秒）");
  EXPECT_FALSE(timeout.status_code());
  const auto network = network_error(std::string("Could not connect to ") + kSecretKey, kSecretKey);
  EXPECT_EQ(network.code(), "PRICEWELL_NETWORK_ERROR");
  // The key is masked in network error text too.
  EXPECT_EQ(network.message(), "无法连接 Pricewell 服务：Could not connect to ***");
}

}  // namespace
}  // namespace corvix::pricewell::api
