// The product-data job manager: runs one scenario of the Pricewell API as a
// job and keeps the job's files in a directory of its own, so that a
// finished job can be read back by its id.
//
// A job directory is "<base>/<job id>", the base being the request's
// `output_dir` ("~" expanded) or else the settings' `output_dir`, made
// absolute with symbolic links resolved. The job directory itself is made
// without following a link: a link or another file of its name is refused.
// It holds:
//   params.json  the params record (_params_payload), before the API call;
//   raw.json     the job's identity, request parameters, token status before
//                and after, the raw response and the warnings so far;
//   result.json  PricewellScenarioResult::to_dict(), at the end of the job;
//   <job id>.xlsx or <job id>.json, the export.
// Every JSON file is written by _write_json: pretty layout, whole file
// replaced in one step, so job_status() never reads half a file.
//
// A job run (PricewellKeyward::run), a coroutine on the event loop:
//  1. settles the job: export format, scenario, site ("US" when absent,
//     upper-cased), job id (the caller's, which must be one file name, or a
//     new one), the job directory (made), normalised parameters, token
//     estimate (of the caller's own parameters), reserve (the request's,
//     else the settings');
//  2. takes credentials from the key provider until one gets a response.
//     Per attempt, in one API client scope: reads the token status (a
//     refusal with PRICEWELL_AUTH_ERROR, _FORBIDDEN, _QUOTA_INSUFFICIENT or
//     _RATE_LIMITED moves on to the next account when the provider rotates
//     and the credential has an account id; another failure becomes a
//     "token_status" warning); checks the quota (tokens left >= estimate +
//     reserve). Short: without force or wait the next account is tried
//     (when rotation is possible), else the run stops with
//     PricewellQuotaError after writing params.json; with wait it sleeps
//     until the refill (refillIn + 1 s, at most the settings'
//     max_refill_wait_seconds; a "quota_wait" warning) and checks again,
//     stopping when still short unless force; with force it goes on. Then
//     params.json, the request, the token status after it. An API error
//     that ends an attempt is reported to the provider and rotates by the
//     same rule, else ends the run. When no account is left (the provider
//     has none, hands out one already given up, or has been asked once more
//     than it has accounts) the error that gave up the last account ends
//     the run;
//  3. completes: raw.json, the rows and the scenario's formatter, the
//     export, the upload when asked (a failure is a "file_upload" warning,
//     never a job failure), result.json, the hand-over to the collection
//     submitter (a failure is logged once, becomes a "collection_storage"
//     warning and result.json is written again).
// Warnings are records {"stage", "message", ...} in the order they arose;
// raw.json holds those up to the response, the result all of them. Every key
// the provider knows (ApiKeyProvider::known_api_keys) or hands out, and the
// caller's JWT and session id, are masked ("***") wherever they occur, in
// member names too, in what a run returns, writes or exports and in the API
// error that ends it: the API and the file service may echo them. A value
// shorter than support::MIN_SECRET_BYTES is never masked: the response is
// kept as received (support/secret_mask.h).
//
// Blocking work of a run (provider calls, directory and file writes, the
// formatting and export of the response, the upload) goes to the loop's
// blocking pool through run_blocking; the loop thread only awaits. A
// cancelled run closes its API client and stops; every file is replaced
// whole, so none is left half-written.
//
// The manager holds its settings and collaborators only; operations read
// the file system afresh and take no lock, so one manager may serve any
// number of jobs, also at once. Errors: PricewellConfigError for what the
// caller must change (export format, job id, missing job); file-system
// failures come through as std::system_error; an argument of the wrong JSON
// kind is std::invalid_argument naming it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvix/pricewell/accounts.h"
#include "corvix/pricewell/api/client.h"
#include "corvix/pricewell/config.h"
#include "corvix/pricewell/domain/exceptions.h"
#include "corvix/pricewell/domain/models.h"
#include "corvix/pricewell/export.h"
#include "corvix/pricewell/formatters.h"
#include "corvix/shared/sendbay.h"
#include "corvix/support/json.h"
#include "corvix/support/runtime/task.h"

namespace corvix::pricewell::services::keyward {

using Json = ::corvix::support::Json;
template <class T = void>
using Task = ::corvix::support::runtime::Task<T>;
using accounts::ApiKeyProvider;
using accounts::PricewellApiKey;
using config::PricewellSettings;
using domain::PricewellExportResult;
using domain::PricewellScenarioRequest;
using domain::PricewellScenarioResult;

// The module's logger name; only the collection hand-over writes to it.
inline constexpr std::string_view LOGGER_NAME = "corvix.pricewell.services.keyward";

// Receives every successful result, on the loop thread, before run()
// returns it; its return is ignored and a failure becomes a warning. It must
// be quick: long or asynchronous work it starts itself and returns.
using CollectionSubmitter =
    std::function<void(const PricewellScenarioRequest& request, const PricewellScenarioResult& result)>;

// Suspends the calling task for `wait` without holding the loop.
using RefillSleeper = std::function<Task<void>(std::chrono::duration<double> wait)>;

struct KeywardOptions {
  // load_settings() when absent.
  std::optional<PricewellSettings> settings;
  // A PricewellApiKeyProvider of the manager's settings when absent.
  std::shared_ptr<ApiKeyProvider> api_key_provider;
  // The caller's platform credentials, handed to the export upload.
  std::optional<std::string> jwt;
  std::optional<std::string> session_id;
  CollectionSubmitter collection_submitter;
  // How a run waits for its account's refill; the runtime's sleep_for when
  // empty. Tests replace it so they never wait for real.
  RefillSleeper refill_sleeper;
  // Settings of the export upload's client; its jwt and session_id are
  // always the manager's. Absent: the client's own (environment) settings.
  std::optional<shared::sendbay::FileUploadClientOptions> upload_client;
  // The runs are a remote caller's (the HTTP API, MCP), whose job ids must
  // reach neither what the server keeps beside the jobs nor another
  // caller's job: an id that starts with "." is refused, and so is a job
  // directory that exists already. The operator's own runs reuse one.
  bool remote_caller = false;
};

// The files of a job directory.
inline constexpr std::string_view PARAMS_FILE = "params.json";
inline constexpr std::string_view RAW_FILE = "raw.json";
inline constexpr std::string_view RESULT_FILE = "result.json";
// The longest job id, in bytes: the export's name (the id, ".xlsx" or
// ".json") must fit the 255 bytes of a file name.
inline constexpr std::size_t MAX_JOB_ID_BYTES = 250;

class PricewellKeyward {
 public:
  // Builds the manager; starts no work and makes no request. Errors of
  // load_settings() pass unchanged.
  explicit PricewellKeyward(KeywardOptions options = {});
  virtual ~PricewellKeyward() = default;

  const PricewellSettings& settings() const { return settings_; }
  const std::optional<std::string>& jwt() const { return jwt_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  const CollectionSubmitter& collection_submitter() const { return collection_submitter_; }
  const std::shared_ptr<ApiKeyProvider>& api_key_provider() const { return api_key_provider_; }

  // The public record of every supported scenario (list_scenarios()).
  Json scenarios() const;

  // Runs one scenario job (see the top of this file) and returns its
  // result, whose to_dict() is also the job's result.json. Nothing happens
  // until the task is awaited or spawned.
  //
  // Request fields: scenario (a name of scenarios()), site, job_id, params
  // (an object or absent), export_format ("xlsx", "xls", "json"; "" is
  // xlsx), reserve_tokens, force, wait, upload_export, output_dir.
  //
  // Throws, the job directory keeping what was written so far:
  //  - PricewellConfigError: a bad export format, scenario, job id (also one
  //    whose place holds a link or a file, or, for a remote caller, a job
  //    already), site or parameters (before any credential is taken), or no
  //    account at all;
  //  - PricewellApiError: the API refused the last account tried, or failed
  //    in a way that does not move on to another account;
  //  - PricewellQuotaError: the quota check is short and neither another
  //    account nor force lets the job go on;
  //  - std::system_error for a directory or file that cannot be written;
  //    std::invalid_argument for params that are not an object or a reply
  //    the formatters cannot read;
  //  - runtime::Cancelled when the awaiting task is cancelled.
  // REQUIRES: awaited from a task of an EventLoop; the manager outlives the
  // task.
  //
  //   const PricewellKeyward manager({.jwt = jwt, .session_id = session});
  //   PricewellScenarioRequest request{.scenario = "product", .params = params, .wait = true};
  //   PricewellScenarioResult result = co_await manager.run(std::move(request));
  //   Json record = result.to_dict();  // what result.json holds
  Task<PricewellScenarioResult> run(PricewellScenarioRequest request) const;

  // The token status of the first usable credential: {"account" (its public
  // record), "quota" (the quota fields of the reply, see extract_quota),
  // "raw" (the reply)}. Credentials rotate as in run(); each failed read is
  // reported to the provider. Throws PricewellConfigError without accounts,
  // PricewellApiError as run() does. Same REQUIRES as run().
  Task<Json> token_status() const;

  // The record a finished job stored in "<settings output_dir>/<job
  // id>/result.json" (a relative output_dir read against the current
  // directory); nullopt when the file holds null. Throws PricewellConfigError
  // "任务不存在：<job id>" when the id is not one file name or the job has no
  // result.json; JsonReadError or std::system_error for a file that does not
  // read; std::invalid_argument when its top level is not an object or null.
  // Reads only.
  std::optional<Json> job_status(std::string_view job_id) const;

 protected:
  // The job directory of `job_id` for `request` (see the top of this file);
  // nothing is made. Throws PricewellConfigError, before anything else, when
  // the id is not one file name, and std::system_error when the base cannot
  // be resolved.
  virtual std::filesystem::path _build_root_dir(const PricewellScenarioRequest& request,
                                                std::string_view job_id) const;

  // The API client of one attempt, not yet opened: the credential's key and
  // the manager's settings, through the package's shared HTTP client.
  virtual std::shared_ptr<api::PricewellApiClient> make_api_client(const PricewellApiKey& credential) const;

  // Hands `result` to the collection submitter, if any. A failure of the
  // submitter is logged (error level, trace attached), appends a
  // "collection_storage" warning to the result and rewrites result.json;
  // it is not raised. Failures of the log, the warning or the rewrite are.
  Task<void> _submit_collection_result(const PricewellScenarioRequest& request, PricewellScenarioResult& result) const;

 private:
  struct Job;
  struct Response;
  enum class AttemptEnd;
  class Rotation;
  Task<Response> request_response(const PricewellScenarioRequest& request, Job& job) const;
  Task<AttemptEnd> attempt(const PricewellScenarioRequest& request, Job& job, const PricewellApiKey& credential,
                           api::PricewellApiClient& client, Rotation& rotation, Response& response) const;
  Task<PricewellScenarioResult> complete(const PricewellScenarioRequest& request, Job& job, Response& response) const;

  PricewellSettings settings_;
  std::optional<std::string> jwt_;
  std::optional<std::string> session_id_;
  CollectionSubmitter collection_submitter_;
  std::shared_ptr<ApiKeyProvider> api_key_provider_;
  RefillSleeper refill_sleeper_;
  std::optional<shared::sendbay::FileUploadClientOptions> upload_client_;
  bool remote_caller_ = false;
};

// ---------------------------------------------------------------- job files

// Throws PricewellConfigError naming the id unless it is one file name: not
// empty, not "." or "..", without "/", "\" or NUL, at most MAX_JOB_ID_BYTES.
void _require_job_id_file_name(std::string_view job_id);

struct ParamsPayloadArgs {
  const PricewellScenarioRequest& request;
  Json scenario;           // the definition's to_public_dict(): an object
  Json normalized_params;  // build_params(): an object
  Json account;            // the credential's to_public_dict(): an object
  std::optional<std::int64_t> estimated_tokens;
  std::int64_t reserve_tokens = 0;
  std::optional<Json> before_quota;  // an object; {} when absent or null
};

// {"request", "scenario", "account", "normalized_params",
// "estimated_tokens", "reserve_tokens", "before_quota"}; the request as its
// to_dict(), an absent estimate as null. std::invalid_argument when
// scenario, normalized_params, account or before_quota is not an object.
Json _params_payload(const ParamsPayloadArgs& args);

// Writes `payload` at `path` in the pretty JSON layout (UTF-8 as it is, two
// spaces, no final line feed), making the directory first and replacing
// the file whole. A payload with a non-finite number is refused with
// std::invalid_argument before anything is touched.
void _write_json(const std::filesystem::path& path, const Json& payload);

// ----------------------------------------------- credentials and the quota

// The API error codes on which a job moves on to another account.
inline constexpr std::array<std::string_view, 4> ROTATION_CODES = {
    domain::PRICEWELL_AUTH_ERROR, domain::PRICEWELL_FORBIDDEN, domain::PRICEWELL_QUOTA_INSUFFICIENT,
    domain::PRICEWELL_RATE_LIMITED};

inline constexpr std::string_view QUOTA_PRECHECK_MESSAGE =
    "Pricewell 当前可用额度不足，请稍后重试；如果持续卡住，请联系运营人员处理。";
inline constexpr std::string_view TOKEN_STATUS_MESSAGE = "读取 Pricewell 可用额度状态失败，继续执行主请求";
inline constexpr std::string_view QUOTA_WAIT_MESSAGE = "等待 Pricewell 可用额度恢复后继续请求";

// The quota fields of a token status or a response: those of "tokensLeft",
// "refillIn", "refillRate", "tokensConsumed", "tokenFlowReduction",
// "timestamp" it has, in this order, values unchanged; {} for null.
// std::invalid_argument for a payload that is neither an object nor null.
Json extract_quota(const Json& payload);

// Whether failures may move a job on to another account.
bool _provider_supports_rotation(const ApiKeyProvider& provider);

// The provider's credential, skipping `attempted_account_ids` when it
// rotates. Errors of the provider (PricewellConfigError: none left) pass.
PricewellApiKey _get_provider_credential(ApiKeyProvider& provider, const std::set<std::int64_t>& attempted_account_ids);

// True when the provider rotates, the credential has an account id and
// `error`'s code is one of ROTATION_CODES (compared exactly).
bool _can_rotate_credential(const ApiKeyProvider& provider, const PricewellApiKey& credential,
                            const domain::PricewellApiError& error);

// Tell the provider how a credential fared; a failure only to a provider
// that rotates (the others take no failure reports).
void _report_provider_success(ApiKeyProvider& provider, const PricewellApiKey& credential, const Json& quota);
void _report_provider_failure(ApiKeyProvider& provider, const PricewellApiKey& credential, const std::exception& error,
                              const std::optional<Json>& quota = std::nullopt);

// Appends {"stage": "token_status", "message", "error": error.to_dict()}.
// `warnings` must be an array.
void _append_token_status_warning(Json& warnings, const domain::PricewellApiError& error);

// The client's token status; after a PricewellApiError, {} and one
// "token_status" warning. Other errors pass; std::invalid_argument for a
// reply that is neither an object nor null. REQUIRES: `client` is open.
Task<Json> _safe_token_status(api::PricewellApiClient& client, Json& warnings);

struct QuotaCheck {
  const Json& before_quota;  // extract_quota() of the status: an object
  std::optional<std::int64_t> estimated_tokens;
  std::int64_t reserve_tokens = 0;
};

// {"stage": "quota_precheck", "message", "tokens_left" (an integer),
// "estimated_tokens", "reserve_tokens" (as given), "refill_in_ms",
// "refill_rate" (the fields as they came, null when absent)} when the
// tokens left are fewer than max(estimate, 0) + max(reserve, 0); nullopt
// when they cover it, and without a check when the estimate is absent or
// "tokensLeft" is absent or no whole number can be read from it (an
// integer, a number truncated toward zero, a text of a whole number, true
// or false). std::overflow_error for an infinite "tokensLeft".
std::optional<Json> _build_quota_warning(const QuotaCheck& check);

// The PricewellQuotaError of a "quota_precheck" warning: the fixed message
// QUOTA_PRECHECK_MESSAGE and the warning's numbers (null when missing).
domain::PricewellQuotaError _quota_error(const Json& quota_warning);

// The seconds to wait for a refill: "refillIn" (milliseconds: a number, a
// boolean or a decimal text) / 1000 + 1, at most `max_wait_seconds`, and 0
// for a result that is not above 0 (NaN included) or a "refillIn" that is
// absent, null or no number.
double _refill_wait_seconds(const Json& before_quota, double max_wait_seconds);

struct RefillWait {
  RefillSleeper sleeper;
  double max_wait_seconds = config::DEFAULT_MAX_REFILL_WAIT_SECONDS;
};

// Waits _refill_wait_seconds() (when above 0, after appending {"stage":
// "quota_wait", "message", "wait_seconds"}) and reads the token status once
// more on the same client. Its PricewellApiError passes; std::invalid_argument
// for a reply that is neither an object nor null. REQUIRES: `client` is open.
Task<Json> _wait_for_refill(api::PricewellApiClient& client, const Json& before_quota, Json& warnings,
                            const RefillWait& wait);

// ---------------------------------------------- export upload, hand-over

inline constexpr std::string_view EXPORT_UPLOAD_PURPOSE = "pricewell_export";
inline constexpr std::string_view EXPORT_UPLOAD_FOLDER = "pricewell/export";
inline constexpr std::string_view EXPORT_UPLOAD_PUBLIC = "1";
inline constexpr std::string_view FILE_UPLOAD_MESSAGE = "导出文件上传失败，已保留服务端本地文件";
inline constexpr std::string_view COLLECTION_STORAGE_MESSAGE = "Pricewell 数据沉淀排队失败，采集结果已保留";
// Followed by the job id, the log line of a failed hand-over.
inline constexpr std::string_view COLLECTION_FAILURE_LOG = "Pricewell 成功任务提交采集数据沉淀失败：job_id=";

struct UploadExportArgs {
  PricewellExportResult& export_result;  // its url is set on success
  std::string job_id;
  std::string scenario;
  std::string site;
  Json& warnings;  // an array; a failure appends its warning here
  std::optional<std::string> jwt;
  std::optional<std::string> session_id;
  // Settings of the upload client besides jwt and session_id; the client's
  // own when absent.
  std::optional<shared::sendbay::FileUploadClientOptions> client_options;
};

// Uploads the export (purpose EXPORT_UPLOAD_PURPOSE, folder
// EXPORT_UPLOAD_FOLDER, public EXPORT_UPLOAD_PUBLIC, metadata {"job_id",
// "scenario", "site", "filename", "format", "mime_type"}) when the upload
// client is enabled, and sets the export's url. A failure appends
// {"stage": "file_upload", "message", "error"}: a FileUploadError's
// to_dict(), else {"code": the failure's class name, "message": its text
// after the upload client's redaction}. Errors of building the client pass.
// BLOCKING (the whole upload, retries included): call it through
// run_blocking from a task.
void _upload_export_if_enabled(const UploadExportArgs& args);

// ------------------------------------------------------------ response rows

using RowRefs = std::vector<const Json*>;  // rows that stay in the response

// The main result list of a response: the response's own list when it has
// one (borrowed: the response must outlive it), else a list made for it.
class ExtractedRows {
 public:
  explicit ExtractedRows(const Json* borrowed) : borrowed_(borrowed) {}
  explicit ExtractedRows(Json owned) : owned_(std::move(owned)) {}
  const Json& rows() const { return borrowed_ ? *borrowed_ : owned_; }
  std::size_t size() const { return rows().size(); }

  // The rows for the caller to keep, so that they are not held twice: the
  // response's own list moved out of it (its member is left null) when they
  // came from extract_rows() of a response the caller may change, else a
  // copy; the list made for them, moved. rows() is an empty list afterwards.
  Json take();

 private:
  friend ExtractedRows extract_rows(Json& payload);
  const Json* borrowed_ = nullptr;
  Json* changeable_ = nullptr;  // borrowed_, when the response is not const
  Json owned_ = Json::array();
};

// The first rule that applies: "sellers" as a list or an object's values;
// the first list among "products", "asinList", "sellerIdList",
// "lightningDeals", "trackings", "notifications"; "categories" object's
// values; "deals" object's "dr" or "deals" list, else [the object];
// "bestSellersList" object's "asinList", else [the object]; [{"totalResults":
// v}] for a non-null "totalResults"; else []. `payload` must be an object.
ExtractedRows extract_rows(const Json& payload);
// The same for a response the caller owns, whose own list take() may move
// out.
ExtractedRows extract_rows(Json& payload);

// The row source key and its rows: the first of "products", "sellers",
// "categories", "deals", "bestSellersList", "asinList", "sellerIdList",
// "lightningDeals", "trackings", "notifications" whose rows are not empty;
// no key and no rows when none has any.
struct RowItems {
  std::optional<std::string> key;
  RowRefs items;
};
RowItems _primary_row_items(const Json& payload);

// The rows of one member (`value` null when missing): a list itself; from an
// object, for "deals" its "dr" or "deals" list and for "bestSellersList" its
// "asinList", else the object's values; nothing for any other value.
RowRefs _rows_from_response_value(std::string_view key, const Json* value);

// The column of a row item that is not an object: "sellerId" for
// "sellerIdList", "asin" for "asinList" and "bestSellersList", else "value".
std::string _scalar_item_field(const std::optional<std::string>& row_source_key);

// The spreadsheet rows of a response, one per primary row item: the
// response's top-level members (without the row source member and
// "searchInsights"), then "rowSource", then the item's members (or the item
// under _scalar_item_field); an item member named like an earlier one takes
// its place. Without items, one row copying the whole response. A view: it
// builds no row up front, and the response must outlive it.
class ResponseExportRows : public exports::RowSource {
 public:
  // `payload` must be an object.
  explicit ResponseExportRows(const Json& payload);
  std::size_t size() const override { return whole_response_ ? 1 : items_.items.size(); }
  void for_each_member(std::size_t index, const MemberVisitor& visit) const override;
  // Row `index` built as an object.
  Json row(std::size_t index) const;

 private:
  const Json& payload_;
  RowItems items_;
  bool whole_response_ = false;
  Json source_value_;
  std::string scalar_column_;
  std::vector<std::pair<const std::string*, const Json*>> base_;
};

// Every row of ResponseExportRows, built.
Json raw_response_to_export_rows(const Json& payload);

// The outputs of the formatters that apply to one response.
struct FormattedResponseExports {
  std::optional<formatters::FormattedProductExport> product;
  std::optional<formatters::FormattedCategoryExport> category;
  std::optional<formatters::FormattedSellerExport> seller;
  std::optional<formatters::FormattedLightningDealExport> lightning;
  std::optional<formatters::FormattedSearchInsightsExport> search_insights;
  std::optional<formatters::FormattedBestSellersExport> best_sellers;
  std::optional<formatters::FormattedDealExport> deal;

  // The first present candidate of product.products, category.categories,
  // seller.sellers, lightning.deals, best_sellers.asin_rows, deal.deals
  // (an empty list counts); nullptr when none. Points into this record (the
  // non-const one lets the caller move the rows out).
  // std::invalid_argument when the chosen one is not an array.
  const Json* primary_rows() const;
  Json* primary_rows();

  // The extra sheets of every set field in the order above, merged: a name
  // seen before takes the later rows at its first position. nullopt when no
  // name at all. std::invalid_argument when a formatter's sheets are not an
  // object. From a record that is done with, the sheets' rows move instead
  // of being copied.
  std::optional<Json> extra_sheets() const&;
  std::optional<Json> extra_sheets() &&;
};

// The first truthy member of "queryName", "query_name", "name", "keyword",
// "term" as text (a non-text value in its text form); "product-finder" when
// none. `params` must be an object.
std::string _search_insights_query_name(const Json& params);

// The first element of a non-empty array; any other value itself.
const Json& _first(const Json& value);

// ----------------------------------------------------------- ids and labels

// "Pricewell-<label>-<site>[-<target>]-<YYYYmmdd>-<HHMMSS>-<6 hex>": the
// scenario's label, the sanitised site, the target of the request's params
// when not empty, the local time of `now` (the system clock when absent)
// and 6 random lower-case hexadecimal digits. Always one file name.
// std::invalid_argument when the request's params are not an object.
std::string _build_job_id(const PricewellScenarioRequest& request, std::string_view site,
                          std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// The label table ("product-search" gives "ProductSearch", ...), else
// _camel_case of the name.
std::string _scenario_label(std::string_view scenario);

// Words split at every run of characters other than ASCII letters and
// digits, each with its first letter upper-cased and the rest lower-cased,
// joined.
std::string _camel_case(std::string_view value);

// The target part of a job id: the first truthy of the scenario's candidate
// parameters, else the last candidate's value, sanitised; "" for absent
// params or a scenario without candidates. std::invalid_argument when
// `params` is neither an object nor absent/null.
std::string _build_target_label(std::string_view scenario, const std::optional<Json>& params);

// A file-name-safe text of at most 64 characters: the value's text form
// (null gives ""), every run of characters other than ASCII letters and
// digits made one "-", no "-" at either end, then cut to 64.
std::string _sanitize_filename_part(const Json& value);

// "xlsx" for "", "xls" and "xlsx", "json" for "json" (white space around
// and letter case ignored); PricewellConfigError "不支持的导出格式：<value as
// given>。Pricewell 当前支持 xls/xlsx/json 导出。" for anything else.
std::string _normalize_export_format(std::string_view value);

}  // namespace corvix::pricewell::services::keyward
