#include <algorithm>

#include "corvix/pricewell/time.h"
#include "corvix/support/log.h"
#include "corvix/support/runtime/cancelled.h"
#include "corvix/support/type_name.h"
#include "internal.h"

namespace corvix::pricewell::services::keyward {
namespace {

namespace fs = std::filesystem;
using support::runtime::run_blocking;

// What the blocking part of the completion gives back to the run.
struct Exported {
  Json data;
  std::int64_t row_count = 0;
  PricewellExportResult export_result;
  Json response_quota;  // extract_quota() of the response
};

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// The formatter outputs that apply to the scenario, by its exact name. With
// `hand_over` a formatter that reads the rows takes them over (out of the
// response) and frees each as soon as it is formatted; the response then no
// longer holds them.
FormattedResponseExports format_response(const PricewellScenarioRequest& request, const std::string& site,
                                         const Json& normalized_params, const Json& raw_response,
                                         ExtractedRows& extracted, bool hand_over) {
  const formatters::FormatOptions options{.site = site, .domain_id = member_or_null(normalized_params, "domain")};
  const std::string& name = request.scenario;
  const Json& rows = extracted.rows();
  auto with_rows = [&](auto format) { return hand_over ? format(extracted.take()) : format(rows); };
  FormattedResponseExports formatted;
  if (name == "product" || name == "product-search") {
    const bool rows_are_objects =
        std::any_of(rows.begin(), rows.end(), [](const Json& row) { return row.is_object(); });
    const bool offers = normalized_params.contains("offers");
    if (name == "product" || rows_are_objects)
      formatted.product = with_rows([&](auto&& rows) {
        return formatters::format_product_export(std::forward<decltype(rows)>(rows), options, offers);
      });
  } else if (name == "category-lookup" || name == "category-search") {
    Json parent_rows = Json::array();
    const Json& parents = member_or_null(raw_response, "categoryParents");
    if (parents.is_object())
      for (const Json& parent : parents) parent_rows.push_back(parent);
    formatted.category = with_rows([&](auto&& rows) {
      return formatters::format_category_export(std::forward<decltype(rows)>(rows), options, parent_rows);
    });
  } else if (name == "seller") {
    formatted.seller = with_rows([&](auto&& rows) {
      return formatters::format_seller_export(std::forward<decltype(rows)>(rows), options);
    });
  } else if (name == "lightning-deals") {
    formatted.lightning = with_rows([&](auto&& rows) {
      return formatters::format_lightning_deal_export(std::forward<decltype(rows)>(rows), options);
    });
  } else if (name == "product-finder") {
    const std::string query_name = _search_insights_query_name(request.params.value_or(Json(nullptr)));
    formatted.search_insights =
        formatters::format_search_insights_export(member_or_null(raw_response, "searchInsights"), options, query_name);
  } else if (name == "bestsellers") {
    formatted.best_sellers = formatters::format_best_sellers_export(
        member_or_null(raw_response, "bestSellersList"), options, member_or_null(normalized_params, "category"));
  } else if (name == "deals") {
    formatted.deal = with_rows([&](auto&& rows) {
      return formatters::format_deal_export(std::forward<decltype(rows)>(rows), options);
    });
  }
  return formatted;
}

// Writes result.json from the result itself: its rows, quota and warnings
// are lent to the record for the write and given back, never copied.
void write_result_file(PricewellScenarioResult& result) {
  const fs::path path = result.result_path;
  Json record = std::move(result).to_dict();
  std::exception_ptr failure;
  try {
    _write_json(path, record);
  } catch (...) {
    failure = std::current_exception();
  }
  result.data = std::move(record["data"]);
  result.quota = std::move(record["quota"]);
  result.warnings = std::move(record["warnings"]);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Task<PricewellScenarioResult> PricewellKeyward::complete(const PricewellScenarioRequest& request, Job& job,
                                                         Response& response) const {
  // raw.json, rows, formatters, data and the export: CPU and disk work for
  // the blocking pool. The response moves into the raw record, which then
  // serves as the response, so that a large one is held once, and is freed
  // there. Its rows are held once too: a spreadsheet job's formatter takes
  // them over, the formatted rows move into `data`, and the export and
  // result.json are written from `data` itself.
  auto export_response = [&]() -> Exported {
    Json raw = Json::object();
    raw["job_id"] = job.job_id;
    raw["scenario"] = request.scenario;
    raw["site"] = job.site;
    raw["endpoint"] = job.scenario->endpoint();
    raw["request_params"] = job.normalized_params;
    raw["before_status"] = response.before_status;
    raw["response"] = std::move(response.raw_response);
    raw["after_status"] = response.after_status;
    raw["warnings"] = job.warnings;
    // What the API echoed (another account's key, the caller's token) and
    // what the caller's parameters hold is masked before any file, row or
    // export is made of it.
    job.secrets.mask(raw);
    _write_json(job.raw_path, raw);
    Json& raw_response = raw["response"];

    ExtractedRows extracted = extract_rows(raw_response);
    Exported out;
    out.row_count = static_cast<std::int64_t>(extracted.size());
    // A JSON export writes the whole response after this, so its rows stay.
    const bool hand_over_rows = job.export_format != "json";
    FormattedResponseExports formatted =
        format_response(request, job.site, job.normalized_params, raw_response, extracted, hand_over_rows);
    Json* primary_rows = formatted.primary_rows();

    out.data = primary_rows ? std::move(*primary_rows) : time::add_pricewell_time_conversions(extracted.rows());
    const fs::path export_path = job.root_dir / (job.job_id + "." + job.export_format);
    if (job.export_format == "json") {
      out.export_result = exports::export_response_to_json(
          raw_response, {.output_path = export_path, .scenario = request.scenario, .site = job.site});
    } else {
      exports::XlsxExportOptions options{.output_path = export_path,
                                         .scenario = request.scenario,
                                         .site = job.site,
                                         .params = request.params,
                                         .extra_sheets = std::move(formatted).extra_sheets()};
      if (options.params) job.secrets.mask(*options.params);
      if (primary_rows) {
        out.export_result = exports::export_rows_to_xlsx(exports::JsonRowSource(out.data), options);
      } else {
        out.export_result = exports::export_rows_to_xlsx(ResponseExportRows(raw_response), options);
      }
    }
    // The response ends here, freed with `raw` on this thread: freeing a
    // large one on the loop would hold it as long as parsing it would.
    out.response_quota = extract_quota(raw_response);
    return out;
  };
  Exported exported = co_await run_blocking(std::move(export_response));

  if (request.upload_export) {
    const UploadExportArgs args{.export_result = exported.export_result,
                                .job_id = job.job_id,
                                .scenario = request.scenario,
                                .site = job.site,
                                .warnings = job.warnings,
                                .jwt = jwt_,
                                .session_id = session_id_,
                                .client_options = upload_client_};
    auto upload = [&args] { _upload_export_if_enabled(args); };
    co_await run_blocking(std::move(upload));
  }

  Json quota = Json::object();
  quota["estimated_tokens"] = job.estimated_tokens ? Json(*job.estimated_tokens) : Json(nullptr);
  quota["before"] = extract_quota(response.before_status);
  quota["response"] = std::move(exported.response_quota);
  quota["after"] = extract_quota(response.after_status);
  job.secrets.mask(quota);
  job.secrets.mask(job.warnings);
  if (exported.export_result.url) job.secrets.mask(*exported.export_result.url);

  PricewellScenarioResult result{.job_id = job.job_id,
                                 .scenario = request.scenario,
                                 .site = job.site,
                                 .row_count = exported.row_count,
                                 .root_dir = job.root_dir.string(),
                                 .params_path = job.params_path.string(),
                                 .raw_path = job.raw_path.string(),
                                 .result_path = job.result_path.string(),
                                 .export_result = std::move(exported.export_result),
                                 .data = std::move(exported.data),
                                 .quota = std::move(quota),
                                 .warnings = job.warnings};
  auto write_result = [&] { write_result_file(result); };
  co_await run_blocking(std::move(write_result));
  co_await _submit_collection_result(request, result);
  co_return result;
}

Task<void> PricewellKeyward::_submit_collection_result(const PricewellScenarioRequest& request,
                                                       PricewellScenarioResult& result) const {
  if (!collection_submitter_) co_return;
  std::exception_ptr failure;
  std::string failure_type;
  try {
    collection_submitter_(request, result);
  } catch (const support::runtime::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
    failure_type = support::current_exception_type_name();
  }
  if (!failure) co_return;
  Json error = Json::object();
  error["code"] = failure_type;
  Json warning = Json::object();
  warning["stage"] = "collection_storage";
  warning["message"] = COLLECTION_STORAGE_MESSAGE;
  warning["error"] = std::move(error);
  result.warnings.push_back(std::move(warning));
  auto record = [&] {
    static const support::Logger logger{std::string(LOGGER_NAME)};
    logger.log(support::LogLevel::error, std::string(COLLECTION_FAILURE_LOG) + result.job_id, failure);
    write_result_file(result);
  };
  co_await run_blocking(std::move(record));
}

}  // namespace corvix::pricewell::services::keyward
