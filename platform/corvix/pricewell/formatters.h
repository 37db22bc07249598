// Formatters: each turns the rows (or one section) of a raw API response into
// the tables of a spreadsheet: primary rows, one flat record per item with
// columns of its own (prices in currency units, times in ISO form), and
// extra sheets (sheet name to rows). They read their arguments only and
// return new values; nothing of the response is changed.
//
// A row item that is not an object gives a row holding it under the item's
// id column (asin, cat_id, seller_id).
#pragma once

#include <optional>
#include <string>

#include "corvix/support/json.h"

namespace corvix::pricewell::formatters {

using Json = ::corvix::support::Json;

// What every formatter takes: the job's site and the request's domain id
// (null when unknown); both are copied into each primary row.
struct FormatOptions {
  std::string site;
  Json domain_id = nullptr;
};

// The extra sheets of a formatter result, in order: an object of sheet name
// to an array of rows, possibly empty.
struct FormattedSheets {
  Json sheets = Json::object();
  const Json& extra_sheets() const { return sheets; }
};

// Primary rows: one per product. Extra sheet "offers" (one row per offer)
// when offers were requested.
struct FormattedProductExport : FormattedSheets {
  std::optional<Json> products;
};
// Primary rows: one per category. Extra sheet "parents" when the response
// named parent categories.
struct FormattedCategoryExport : FormattedSheets {
  std::optional<Json> categories;
};
// Primary rows: one per seller. Extra sheet "storefront" (seller, ASIN)
// when a seller lists storefront ASINs.
struct FormattedSellerExport : FormattedSheets {
  std::optional<Json> sellers;
};
// Primary rows: one per lightning deal.
struct FormattedLightningDealExport : FormattedSheets {
  std::optional<Json> deals;
};
// No primary rows. Extra sheets: one named after the query with a row per
// metric of the section, and one per member of the section that holds a
// list of records, named "<query> <member>".
struct FormattedSearchInsightsExport : FormattedSheets {};
// Primary rows: the ranked ASINs of the best-seller list.
struct FormattedBestSellersExport : FormattedSheets {
  std::optional<Json> asin_rows;
};
// Primary rows: one per deal.
struct FormattedDealExport : FormattedSheets {
  std::optional<Json> deals;
};

// `rows` must be arrays and `parent_rows` an array (std::invalid_argument
// otherwise); a section may be anything, a non-object giving no rows.
//
// Rows handed over (an rvalue) give the same result; each item is freed as
// soon as its rows are made, so a large response's items and their
// formatted rows are never held whole at the same time.
FormattedProductExport format_product_export(const Json& rows, const FormatOptions& options, bool offers_requested);
FormattedProductExport format_product_export(Json&& rows, const FormatOptions& options, bool offers_requested);
FormattedCategoryExport format_category_export(const Json& rows, const FormatOptions& options, const Json& parent_rows);
FormattedCategoryExport format_category_export(Json&& rows, const FormatOptions& options, const Json& parent_rows);
FormattedSellerExport format_seller_export(const Json& rows, const FormatOptions& options);
FormattedSellerExport format_seller_export(Json&& rows, const FormatOptions& options);
FormattedLightningDealExport format_lightning_deal_export(const Json& rows, const FormatOptions& options);
FormattedLightningDealExport format_lightning_deal_export(Json&& rows, const FormatOptions& options);
FormattedSearchInsightsExport format_search_insights_export(const Json& section, const FormatOptions& options,
                                                            const std::string& query_name);
FormattedBestSellersExport format_best_sellers_export(const Json& section, const FormatOptions& options,
                                                      const Json& category_id);
FormattedDealExport format_deal_export(const Json& rows, const FormatOptions& options);
FormattedDealExport format_deal_export(Json&& rows, const FormatOptions& options);

}  // namespace corvix::pricewell::formatters
