/*
 * Runs one scenario request from start to finish. run validates the request, fixes the site and
 * the job id, creates the job directory off the coroutine thread and fills in the job's paths,
 * params and token figures. request_response then drives attempts with credentials from a Rotation
 * until one yields a response; run rethrows any failure through rethrow_masked with the job's
 * secrets. Each attempt checks the key's token status and quota, may rotate to another key, wait
 * for a refill or fail, writes params.json, calls the scenario endpoint and reads the status
 * afterwards. The Job object carries the secrets, warnings and paths these steps share.
 */
#include <filesystem>

#include "corvix/support/runtime/cancelled.h"
#include "corvix/support/text.h"
#include "internal.h"

namespace corvix::pricewell::services::keyward {
namespace {

namespace fs = std::filesystem;
using domain::PricewellApiError;
using support::runtime::run_blocking;

// The request's own reserve when given (0 included), else the settings'.
std::int64_t reserve_of(const PricewellScenarioRequest& request, const PricewellSettings& settings) {
  // A request reserve of 0 is kept as 0; only an absent one falls back to the settings.
  return request.reserve_tokens ? *request.reserve_tokens : settings.reserve_tokens;
}

}  // namespace

// GCC 12 pairs Asio's frame allocation (aligned_alloc behind its frame
// operator new) with the frame's operator delete on the path where building
// this frame fails, and reports a mismatch that is not there: both go
// through Asio's own recycling allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<PricewellScenarioResult> PricewellKeyward::run(PricewellScenarioRequest request) const {
  Job job;
  // Secrets are registered first so that every later mask covers them.
  if (jwt_) job.secrets.add(*jwt_);
  if (session_id_) job.secrets.add(*session_id_);
  // The format and the scenario are resolved before any directory is made, so an error from either
  // arises before anything is written.
  job.export_format = _normalize_export_format(request.export_format);
  job.scenario = &api::scenarios::get_scenario(request.scenario);
  // What the request holds goes into params.json, which holds only UTF-8.
  detail::require_utf8_request(request);
  // An absent or empty site becomes "US", and every site is upper-cased, so "us" and "US" give the
  // same id and params.
  job.site = support::unicode_upper(request.site && !request.site->empty() ? *request.site : "US");
  // An empty job id counts as none, and a generated one is used.
  if (request.job_id && !request.job_id->empty()) {
    _require_job_id_file_name(*request.job_id);
    // Beside the jobs the server keeps files of its own (the quota
    // counters' ".quota").
    if (remote_caller_ && request.job_id->starts_with('.'))
      throw domain::PricewellConfigError("任务编号不能以 . 开头：" + *request.job_id);
    job.job_id = *request.job_id;
  } else {
    job.job_id = _build_job_id(request, job.site);
  }
  auto make_directory = [&] {
    fs::path dir = _build_root_dir(request, job.job_id);
    // new_only is true for remote callers, so they never attach to an existing job directory.
    detail::make_job_directory(dir, job.job_id, remote_caller_);
    return dir;
  };
  // Creating and checking the directory blocks, so it runs through run_blocking.
  job.root_dir = co_await run_blocking(std::move(make_directory));
  job.params_path = job.root_dir / std::string(PARAMS_FILE);
  job.raw_path = job.root_dir / std::string(RAW_FILE);
  job.result_path = job.root_dir / std::string(RESULT_FILE);
  job.normalized_params = job.scenario->build_params(request.params, job.site);
  job.estimated_tokens = job.scenario->estimate_tokens(request.params);
  job.reserve_tokens = reserve_of(request, settings_);

  Response response;
  std::exception_ptr failure;
  try {
    response = co_await request_response(request, job);
  } catch (...) {
    failure = std::current_exception();
  }
  // An API error may quote another account's key.
  if (failure) detail::rethrow_masked(failure, job.secrets);
  co_return co_await complete(request, job, response);
}
#pragma GCC diagnostic pop

Task<PricewellKeyward::Response> PricewellKeyward::request_response(const PricewellScenarioRequest& request,
                                                                    Job& job) const {
  ApiKeyProvider& provider = *api_key_provider_;
  // The Rotation hands out credentials for this job and is told which ones gave up.
  Rotation rotation(provider, job.secrets);
  for (;;) {
    const PricewellApiKey credential = co_await rotation.next();
    Response response;
    AttemptEnd end = AttemptEnd::response;
    std::exception_ptr failure;
    std::shared_ptr<api::PricewellApiClient> client;
    bool opened = false;
    try {
      // Each credential gets a fresh client; a client whose open() threw is never closed.
      client = make_api_client(credential);
      co_await client->open();
      opened = true;
      end = co_await attempt(request, job, credential, *client, rotation, response);
    } catch (...) {
      // Cancelled too: the client is closed before it goes on.
      failure = std::current_exception();
    }
    if (opened) {
      std::exception_ptr close_failure;
      try {
        // close() receives the attempt's failure; a failure from close itself is kept only when
        // the attempt had succeeded.
        co_await client->close(failure);
      } catch (...) {
        close_failure = std::current_exception();
      }
      if (!failure) failure = close_failure;
    }

    if (failure) {
      // A failed attempt is settled with the rotation, and the loop then asks it for the next
      // credential.
      co_await rotation.settle_failure(credential, failure);
      continue;
    }
    if (end == AttemptEnd::rotate) continue;

    // The quota reported on success comes from the status after the call, else from the raw
    // response, else from the status before.
    Json quota = extract_quota(response.after_status);
    if (quota.empty()) quota = extract_quota(response.raw_response);
    if (quota.empty()) quota = response.before_quota;
    co_await detail::report_success(provider, credential, std::move(quota));
    co_return response;
  }
}

Task<PricewellKeyward::AttemptEnd> PricewellKeyward::attempt(const PricewellScenarioRequest& request, Job& job,
                                                             const PricewellApiKey& credential,
                                                             api::PricewellApiClient& client, Rotation& rotation,
                                                             Response& response) const {
  ApiKeyProvider& provider = *api_key_provider_;

  std::exception_ptr status_failure;
  try {
    response.before_status = co_await client.token_status();
  } catch (const PricewellApiError&) {
    status_failure = std::current_exception();
  }
  if (status_failure) {
    const auto& error = *detail::exception_as<PricewellApiError>(status_failure);
    // If the provider can rotate past this error, the credential is reported and given up;
    // otherwise a warning is kept and the attempt continues with an empty status.
    if (_can_rotate_credential(provider, credential, error)) {
      co_await detail::report_failure(provider, credential, status_failure, std::nullopt);
      rotation.give_up(credential, status_failure);
      co_return AttemptEnd::rotate;
    }
    _append_token_status_warning(job.warnings, error);
    response.before_status = Json::object();
  }

  // params.json of this attempt; `before_quota` absent for a refusal
  // without force or wait, which says nothing about a balance it waited for.
  auto write_params = [&](const Json* before_quota) -> Task<void> {
    // The lambda captures by reference but is awaited in place each time, so everything it refers
    // to is still alive.
    ParamsPayloadArgs args{.request = request,
                           .scenario = job.scenario->to_public_dict(),
                           .normalized_params = job.normalized_params,
                           .account = credential.to_public_dict(),
                           .estimated_tokens = job.estimated_tokens,
                           .reserve_tokens = job.reserve_tokens,
                           .before_quota = before_quota ? std::optional<Json>(*before_quota) : std::nullopt};
    Json payload = _params_payload(args);
    job.secrets.mask(payload);
    auto write = [&] { _write_json(job.params_path, payload); };
    co_await run_blocking(std::move(write));
  };

  response.before_quota = extract_quota(response.before_status);
  const QuotaCheck check{.before_quota = response.before_quota,
                         .estimated_tokens = job.estimated_tokens,
                         .reserve_tokens = job.reserve_tokens};
  if (std::optional<Json> quota_warning = _build_quota_warning(check)) {
    const std::exception_ptr quota_error = std::make_exception_ptr(_quota_error(*quota_warning));
    // A short balance leads to rotation only without force or wait, with a provider that supports
    // rotation and with a credential that has an account id; params.json is not written in that
    // case.
    if (!request.force && !request.wait && _provider_supports_rotation(provider) && !credential.account_id.is_null()) {
      co_await detail::report_failure(provider, credential, quota_error, response.before_quota);
      rotation.give_up(credential, quota_error);
      co_return AttemptEnd::rotate;
    }
    job.warnings.push_back(std::move(*quota_warning));
    // Without force or wait the job fails: params.json is written without before_quota, then the
    // quota error is thrown.
    if (!request.force && !request.wait) {
      co_await write_params(nullptr);
      std::rethrow_exception(quota_error);
    }
    // With wait, the balance is read again after the refill pause; if it is still short and force
    // is not set, the second warning is kept, params.json records the new quota and the error is
    // thrown. With force, the job goes ahead whatever the balance.
    if (request.wait) {
      const RefillWait wait{.sleeper = refill_sleeper_, .max_wait_seconds = settings_.max_refill_wait_seconds};
      response.before_status = co_await _wait_for_refill(client, response.before_quota, job.warnings, wait);
      response.before_quota = extract_quota(response.before_status);
      const QuotaCheck again{.before_quota = response.before_quota,
                             .estimated_tokens = job.estimated_tokens,
                             .reserve_tokens = job.reserve_tokens};
      std::optional<Json> refreshed = _build_quota_warning(again);
      if (refreshed && !request.force) {
        job.warnings.push_back(*refreshed);
        co_await write_params(&response.before_quota);
        throw _quota_error(*refreshed);
      }
    }
  }
  // Reached when the balance suffices or when force lets the job go ahead.
  co_await write_params(&response.before_quota);

  std::string endpoint = job.scenario->endpoint();
  Json params = job.normalized_params;
  response.raw_response = co_await client.get_json(std::move(endpoint), std::move(params));
  // _safe_token_status also receives the warnings array for the status read after the call.
  response.after_status = co_await _safe_token_status(client, job.warnings);
  co_return AttemptEnd::response;
}

}  // namespace corvix::pricewell::services::keyward
