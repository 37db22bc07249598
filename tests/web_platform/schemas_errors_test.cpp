// The run request's schema and the error answers of the HTTP API.
#include <gtest/gtest.h>

#include <system_error>

#include "corvix/api/errors.h"
#include "corvix/api/schemas/pricewell.h"
#include "corvix/pricewell/domain/exceptions.h"
#include "corvix/support/json_reader.h"

namespace corvix::api {
namespace {

using corvix::support::Json;
using schemas::pricewell::PricewellRunRequest;

Json parse(const std::string& text) { return corvix::support::parse_json_text(text); }

// The problems a body is refused with, as "type loc" lines; empty when it
// is taken.
std::vector<std::string> problems_of(const std::string& body) {
  // Only a RequestValidationError is caught, so a body that is not JSON at all, or any other
  // failure, propagates out of this helper instead of yielding problems.
  try {
    PricewellRunRequest::model_validate(parse(body));
  } catch (const corvix::web::RequestValidationError& error) {
    std::vector<std::string> out;
    for (const Json& problem : error.errors()) {
      std::string loc;
      // Each loc part is read as a string and prefixed with a slash, so a loc of body then force
      // becomes /body/force; a whole-body problem gives just /body.
      for (const Json& part : problem.at("loc")) loc += "/" + part.get<std::string>();
      out.push_back(problem.at("type").get<std::string>() + " " + loc);
    }
    return out;
  }
  // Reached only when validation succeeded, so an empty list means the body was taken.
  return {};
}

TEST(PricewellRunRequest, TakesTheFieldsAsTheyAreAndDumpsThoseNotNull) {
  const PricewellRunRequest full = PricewellRunRequest::model_validate(parse(
      R"({"scenario": "product", "params": {"asin": "B0"}, "site": "de", "job_id": "j1", "export_format": "json",
          "reserve_tokens": 0, "force": true, "wait": false, "upload_export": true})"));
  // A zero reserve_tokens and the false flags survive the dump, so only null values are dropped,
  // not falsy ones.
  EXPECT_EQ(full.model_dump_non_null(),
            parse(R"({"scenario": "product", "params": {"asin": "B0"}, "site": "de", "job_id": "j1",
                      "export_format": "json", "reserve_tokens": 0, "force": true, "wait": false, "upload_export": true})"));
  const PricewellRunRequest least =
      PricewellRunRequest::model_validate(parse(R"({"scenario": "seller", "site": null, "params": null})"));
  // Explicit nulls for site and params vanish like absent keys, while export_format and the three
  // flags are filled with defaults; job_id and reserve_tokens get none.
  EXPECT_EQ(least.model_dump_non_null(), parse(R"({"scenario": "seller", "export_format": "xlsx", "force": false,
                                                   "wait": false, "upload_export": false})"));
}

TEST(PricewellRunRequest, RefusesUnknownFieldsAndWrongTypes) {
  const struct {
    const char* body;
    std::vector<std::string> problems;
  } cases[] = {
      {R"({"scenario": "product", "output_dir": "/etc"})", {"extra_forbidden /body/output_dir"}},
      {R"({"scenario": "product", "jwt": "someone-else"})", {"extra_forbidden /body/jwt"}},
      {R"({"scenario": "product", "force": "true"})", {"bool_type /body/force"}},
      {R"({"scenario": "product", "wait": 1})", {"bool_type /body/wait"}},
      {R"({"scenario": "product", "reserve_tokens": 1.0})", {"int_type /body/reserve_tokens"}},
      {R"({"scenario": "product", "reserve_tokens": 18446744073709551615})", {"int_type /body/reserve_tokens"}},
      {R"({"scenario": "product", "params": ["asin"]})", {"dict_type /body/params"}},
      {R"({"scenario": 7, "site": 1})", {"string_type /body/scenario", "string_type /body/site"}},
      {R"({"scenario": null})", {"string_type /body/scenario"}},
      {R"({"site": "US"})", {"missing /body/scenario"}},
      {R"(["product"])", {"model_attributes_type /body"}},
  };
  // Problems are compared in order, so the two-problem case expects scenario before site;
  // streaming the body into the failure message names the failing case.
  for (const auto& c : cases) EXPECT_EQ(problems_of(c.body), c.problems) << c.body;
}

TEST(ErrorResponse, IsTheFailureEnvelopeWithTheStatus) {
  const corvix::web::Response response =
      errors::error_response({.code = "PricewellConfigError", .message = "坏了", .status_code = 502});
  EXPECT_EQ(response.status_code, 502);
  // The status travels only on the response, not in the body, and the non-ASCII message comes back
  // unchanged.
  EXPECT_EQ(*response.json,
            parse(R"({"success": false, "data": null, "error": {"code": "PricewellConfigError", "message": "坏了"}})"));
}

TEST(SafeExceptionMessage, ShowsCodedMessagesOnly) {
  // Any thrown value, even the plain int below, is wrapped into an exception pointer before being
  // judged.
  const auto safe = [](auto error) { return errors::safe_exception_message(std::make_exception_ptr(error)); };
  EXPECT_EQ(safe(corvix::pricewell::domain::PricewellConfigError("未配置账号")), "未配置账号");
  EXPECT_EQ(safe(corvix::pricewell::domain::PricewellApiError("PRICEWELL_SERVER_ERROR", "服务不可用")), "服务不可用");
  // Errors outside the domain types, whose text may hold paths or tokens, are replaced by the
  // generic message.
  EXPECT_EQ(safe(std::system_error(std::make_error_code(std::errc::permission_denied), "/srv/secret/path")),
            errors::GENERIC_ERROR_MESSAGE);
  EXPECT_EQ(safe(std::runtime_error("token=abc")), errors::GENERIC_ERROR_MESSAGE);
  EXPECT_EQ(safe(42), errors::GENERIC_ERROR_MESSAGE);
  // The type name is the bare class name, without its namespace.
  EXPECT_EQ(errors::exception_type_name(std::make_exception_ptr(corvix::pricewell::domain::PricewellConfigError("x"))),
            "PricewellConfigError");
}

}  // namespace
}  // namespace corvix::api
