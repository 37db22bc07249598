/*
 * Registers the scenario-list and run routes on one router built at first use, and implements
 * their handlers. Both handlers let Cancelled through, so a departed client ends the task. They
 * turn any other failure into a 502 error response named after the exception's class. The run
 * handler hands its work to _run_pricewell_scenario and shapes the answer with
 * _pricewell_result_response.
 */
#include "corvix/api/deps.h"
#include "corvix/api/errors.h"
#include "corvix/api/routers/pricewell.h"
#include "corvix/pricewell/services.h"
#include "corvix/support/runtime/cancelled.h"

namespace corvix::api::routers::pricewell {
namespace {

using corvix::web::Request;
using corvix::web::Response;

// This adapts the framework's Handler signature; the request is not read.
Task<Response> scenarios_route(Request&) { co_return co_await pricewell_scenarios(); }

Task<Response> run_route(Request& request) {
  // This runs after the authentication dependency has admitted the caller. A body that does not
  // fit throws RequestValidationError here, before any run, and is answered with 422.
  PricewellRunRequest payload = corvix::web::parse_body<PricewellRunRequest>(request);
  std::string user_email = request.dependency(corvix::api::deps::USER_EMAIL).get<std::string>();
  co_return co_await pricewell_run(std::move(payload), std::move(user_email));
}

}  // namespace

const corvix::web::Router& router() {
  // A function-local static is initialised once (thread-safe since C++11), so every call returns
  // the same router.
  static const corvix::web::Router instance = [] {
    corvix::web::Router built({.prefix = PREFIX, .tags = {TAG}});
    built.get("/pricewell/scenarios", scenarios_route, {.name = "pricewell_scenarios", .description = SCENARIOS_DOC});
    built.post("/pricewell/run", run_route,
               {.name = "pricewell_run",
                .description = RUN_DOC,
                .dependencies = {corvix::api::deps::require_authenticated_user()}});
    return built;
  }();
  return instance;
}

Task<Response> pricewell_scenarios() {
  std::optional<Json> scenarios;
  std::exception_ptr failure;
  try {
    // The manager reads its settings (the environment, the home directory):
    // built and asked on the blocking pool, in one trip.
    auto list = [] { return corvix::pricewell::services::PricewellKeyward().scenarios(); };
    scenarios.emplace(co_await corvix::web::run_in_threadpool(std::move(list)));
  } catch (const corvix::support::runtime::Cancelled&) {
    throw;
  } catch (...) {
    // The exception is kept here and answered after the try/catch.
    failure = std::current_exception();
  }
  if (failure) {
    const errors::ErrorResponseArgs refusal{
        .code = errors::exception_type_name(failure), .message = SCENARIO_LIST_FAILED, .status_code = 502};
    co_return errors::error_response(refusal);
  }
  Json body = Json::object();
  body["success"] = true;
  // When failure is empty the emplace completed, so scenarios holds a value.
  body["data"] = std::move(*scenarios);
  body["error"] = nullptr;
  co_return corvix::web::JsonResponse(std::move(body));
}

Task<Response> pricewell_run(PricewellRunRequest payload, std::string) {
  std::optional<Json> result;
  std::exception_ptr failure;
  try {
    result = co_await _run_pricewell_scenario(payload);
  } catch (const corvix::support::runtime::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const errors::ErrorResponseArgs refusal{.code = errors::exception_type_name(failure),
                                            .message = errors::safe_exception_message(failure),
                                            .status_code = 502};
    co_return errors::error_response(refusal);
  }
  // Outside the guard: a missing result is the framework's to answer.
  co_return _pricewell_result_response(result ? std::move(*result) : Json());
}

}  // namespace corvix::api::routers::pricewell
