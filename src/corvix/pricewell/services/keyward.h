// The product-data job manager: runs one scenario of the Pricewell API as a
// job and keeps the job's files in a directory of its own, so that a
// finished job can be read back by its id.
//
// A job directory is "<base>/<job id>", the base being the request's
// `output_dir` ("~" expanded) or else the settings' `output_dir`, made
// absolute with symbolic links resolved. It holds:
//   params.json  the params record (_params_payload), before the API call;
//   raw.json     the job's identity, request parameters, token status before
//                and after, the raw response and the warnings so far;
//   result.json  PricewellScenarioResult::to_dict(), at the end of the job;
//   <job id>.xlsx or <job id>.json, the export.
// Every JSON file is written by _write_json: pretty layout, whole file
// replaced in one step, so job_status() never reads half a file.
//
// What a job run uses, in the order it needs them:
//   _normalize_export_format, get_scenario (api/scenarios.h), _build_job_id
//   or _require_job_id_file_name for the caller's id, _build_root_dir,
//   the key provider's get_default, a PricewellApiClient per attempt
//   (api/client.h: open/close or using_client, token_status, get_json),
//   _params_payload + _write_json (params.json), extract_rows on the
//   response, the formatters (formatters.h) gathered in a
//   FormattedResponseExports, add_pricewell_time_conversions (time.h),
//   ResponseExportRows (the spreadsheet rows of a response, as a view) or a
//   JsonRowSource of the primary rows for export_rows_to_xlsx, or
//   export_response_to_json (export.h); _write_json again for raw.json and
//   result.json.
//
// The manager holds its five fields only; operations read the file system
// afresh and take no lock, so one manager may serve any number of jobs.
// Errors: PricewellConfigError for what the caller must change (export
// format, job id, missing job); file-system failures come through as
// std::system_error; an argument of the wrong JSON kind is
// std::invalid_argument naming it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvix/pricewell/accounts.h"
#include "corvix/pricewell/config.h"
#include "corvix/pricewell/domain/exceptions.h"
#include "corvix/pricewell/domain/models.h"
#include "corvix/pricewell/export.h"
#include "corvix/pricewell/formatters.h"
#include "corvix/support/json.h"

namespace corvix::pricewell::services::keyward {

using Json = ::corvix::support::Json;
using accounts::ApiKeyProvider;
using config::PricewellSettings;
using domain::PricewellExportResult;
using domain::PricewellScenarioRequest;
using domain::PricewellScenarioResult;

// Receives every successful result; called synchronously, its return
// ignored.
using CollectionSubmitter =
    std::function<void(const PricewellScenarioRequest& request, const PricewellScenarioResult& result)>;

struct KeywardOptions {
  // load_settings() when absent.
  std::optional<PricewellSettings> settings;
  // A PricewellApiKeyProvider of the manager's settings when absent.
  std::shared_ptr<ApiKeyProvider> api_key_provider;
  // The caller's platform credentials, handed to the export upload.
  std::optional<std::string> jwt;
  std::optional<std::string> session_id;
  CollectionSubmitter collection_submitter;
};

// The files of a job directory.
inline constexpr std::string_view PARAMS_FILE = "params.json";
inline constexpr std::string_view RAW_FILE = "raw.json";
inline constexpr std::string_view RESULT_FILE = "result.json";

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

 private:
  PricewellSettings settings_;
  std::optional<std::string> jwt_;
  std::optional<std::string> session_id_;
  CollectionSubmitter collection_submitter_;
  std::shared_ptr<ApiKeyProvider> api_key_provider_;
};

// ---------------------------------------------------------------- job files

// Throws PricewellConfigError naming the id unless it is one file name: not
// empty, not "." or "..", without "/", "\" or NUL.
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

 private:
  const Json* borrowed_ = nullptr;
  Json owned_ = Json::array();
};

// The first rule that applies: "sellers" as a list or an object's values;
// the first list among "products", "asinList", "sellerIdList",
// "lightningDeals", "trackings", "notifications"; "categories" object's
// values; "deals" object's "dr" or "deals" list, else [the object];
// "bestSellersList" object's "asinList", else [the object]; [{"totalResults":
// v}] for a non-null "totalResults"; else []. `payload` must be an object.
ExtractedRows extract_rows(const Json& payload);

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
  // (an empty list counts); nullptr when none. Points into this record.
  // std::invalid_argument when the chosen one is not an array.
  const Json* primary_rows() const;

  // The extra sheets of every set field in the order above, merged: a name
  // seen before takes the later rows at its first position. nullopt when no
  // name at all. std::invalid_argument when a formatter's sheets are not an
  // object.
  std::optional<Json> extra_sheets() const;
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
