/*
 * Turns raw API result arrays into flat export rows, one per item, following static column tables.
 * Each column names its output member, its source and a conversion. Lookups go through member and
 * source_of, which give null for anything missing, so a malformed item yields nulls, not an error.
 * Each rows entry point has a const overload that only reads and an rvalue overload whose items
 * for_each_item frees in runs while converting. Product and seller exports gather side sheets in
 * the same pass; search insights splits a section into a metrics summary and record sheets.
 */
#include "corvix/pricewell/formatters.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "corvix/pricewell/time.h"
#include "corvix/support/json_value_text.h"

namespace corvix::pricewell::formatters {
namespace {

// A non-object row or a missing key yields one shared static null, so lookups chain without checks
// and the reference stays valid.
const Json& member(const Json& row, const char* key) {
  static const Json null;
  if (!row.is_object()) return null;
  const auto it = row.find(key);
  return it == row.end() ? null : *it;
}

void require_array(const Json& value, const char* name) {
  if (!value.is_array())
    throw std::invalid_argument(std::string(name) + " must be an array, not " + value.type_name());
}

// The API gives prices in cents, -1 and other negatives for "none".
Json price(const Json& cents) {
  const std::optional<double> value = support::json_number_as_double(cents);
  // A value that gives no number becomes a null price.
  if (!value) return nullptr;
  // For example, 1999 becomes 19.99, 0 stays 0 and -1 becomes null.
  return *value < 0 ? Json(nullptr) : Json(*value / 100.0);
}

Json element(const Json& list, std::size_t index) {
  // A non-list or an index past the end gives null.
  return list.is_array() && index < list.size() ? list[index] : Json(nullptr);
}

Json iso_time(const Json& minutes) {
  // Floats and non-numbers give null.
  if (!minutes.is_number_integer()) return nullptr;
  // An unsigned value above INT64_MAX would not fit in get<std::int64_t>(), so it becomes null
  // instead.
  if (minutes.is_number_unsigned() && minutes.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return nullptr;
  auto iso = time::pricewell_minutes_to_iso(minutes.get<std::int64_t>());
  return iso ? Json(*iso) : Json(nullptr);
}

Json joined(const Json& list, const char* separator) {
  // A non-array passes through unchanged, so a single value stays as it is.
  if (!list.is_array()) return list;
  std::string out;
  for (const Json& item : list) {
    // Nulls are skipped without an empty slot: [x, null, y] joins only x and y, with one
    // separator.
    if (item.is_null()) continue;
    if (!out.empty()) out += separator;
    out += support::json_value_text(item);
  }
  return out;
}

// "Electronics > Computers" from a list of {"catId", "name"} records.
Json category_path(const Json& tree) {
  // A non-array gives null, while an array with no named nodes gives the empty text.
  if (!tree.is_array()) return nullptr;
  std::string out;
  for (const Json& node : tree) {
    const Json& name = member(node, "name");
    if (name.is_null()) continue;
    if (!out.empty()) out += " > ";
    out += support::json_value_text(name);
  }
  return out;
}

enum class Kind {
  kValue,         // as it comes
  kPrice,         // cents to currency units
  kTime,          // Pricewell minutes to ISO text
  kCount,         // the length of a list
  kJoined,        // a list as comma-separated text
  kCategoryPath,  // a category tree as "A > B"
  kPlace,         // the job's "site" and "domain_id"; `name` and `source` unused
};

struct Column {
  const char* name;
  const char* source = nullptr;  // a member; "a.b" for member b of member a
  Kind kind = Kind::kValue;
  // -1 takes the whole member rather than one element.
  int element = -1;              // an element of the member's list
};

const Json& source_of(const Json& item, std::string_view source) {
  const auto dot = source.find('.');
  // Only the first dot splits, so "a.b.c" looks for member "b.c" of member a.
  if (dot == std::string_view::npos) return member(item, std::string(source).c_str());
  // member on a null gives null, so a missing "stats" makes every stats column null.
  return member(member(item, std::string(source.substr(0, dot)).c_str()), std::string(source.substr(dot + 1)).c_str());
}

Json converted(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::kPrice: return price(value);
    case Kind::kTime: return iso_time(value);
    // The count of a non-list is null, not 0.
    case Kind::kCount: return value.is_array() ? Json(value.size()) : Json(nullptr);
    case Kind::kJoined: return joined(value, ",");
    case Kind::kCategoryPath: return category_path(value);
    default: return value;
  }
}

// One flat row of `item` by the column table; an item that is not an object
// gives {<id column>: item} and the place.
Json table_row(const Json& item, const std::vector<Column>& columns, const FormatOptions& options) {
  Json row = Json::object();
  if (!item.is_object()) {
    row.get_ref<Json::object_t&>().reserve(3);
    // The first column's name holds the item, so a bare string in a product list becomes {"asin":
    // it, "site", "domain_id"}.
    row[columns.front().name] = item;
    row["site"] = options.site;
    row["domain_id"] = options.domain_id;
    return row;
  }
  // Sized once: a job holds a row per item, and an object grown by doubling
  // keeps up to half its member array unused.
  row.get_ref<Json::object_t&>().reserve(columns.size() + 1);  // kPlace makes two members
  for (const Column& column : columns) {
    if (column.kind == Kind::kPlace) {
      row["site"] = options.site;
      row["domain_id"] = options.domain_id;
      continue;
    }
    const Json& value = source_of(item, column.source);
    // The element is picked before the conversion: a current list [2999, 2500, -1, 1234] gives
    // prices 29.99, 25.0 and null, and sales rank 1234.
    row[column.name] = converted(column.element >= 0 ? element(value, static_cast<std::size_t>(column.element)) : value,
                                 column.kind);
  }
  return row;
}

// Each table's order is the member order of its rows, and so the column order of a sheet built
// from them.
const std::vector<Column> kProductColumns = {
    {"asin", "asin"},
    {"title", "title"},
    {"brand", "brand"},
    {"manufacturer", "manufacturer"},
    {"model", "model"},
    {"product_group", "productGroup"},
    {"binding", "binding"},
    {"", nullptr, Kind::kPlace},
    {"root_category", "rootCategory"},
    {"category_path", "categoryTree", Kind::kCategoryPath},
    {"ean_list", "eanList", Kind::kJoined},
    {"amazon_price", "stats.current", Kind::kPrice, 0},
    {"new_price", "stats.current", Kind::kPrice, 1},
    {"used_price", "stats.current", Kind::kPrice, 2},
    {"sales_rank", "stats.current", Kind::kValue, 3},
    {"buy_box_price", "stats.buyBoxPrice", Kind::kPrice},
    {"last_update", "lastUpdate", Kind::kTime},
    {"last_price_change", "lastPriceChange", Kind::kTime},
    {"tracking_since", "trackingSince", Kind::kTime},
    {"listed_since", "listedSince", Kind::kTime},
};

const std::vector<Column> kCategoryColumns = {
    {"cat_id", "catId"},
    {"name", "name"},
    {"context_free_name", "contextFreeName"},
    {"parent", "parent"},
    {"", nullptr, Kind::kPlace},
    {"highest_rank", "highestRank"},
    {"lowest_rank", "lowestRank"},
    {"product_count", "productCount"},
    {"children_count", "children", Kind::kCount},
    {"is_browse_node", "isBrowseNode"},
};

const std::vector<Column> kSellerColumns = {
    {"seller_id", "sellerId"},
    {"seller_name", "sellerName"},
    {"", nullptr, Kind::kPlace},
    {"rating", "currentRating"},
    {"rating_count", "currentRatingCount"},
    {"has_fba", "hasFBA"},
    {"is_scammer", "isScammer"},
    {"storefront_asin_count", "asinList", Kind::kCount},
    {"last_update", "lastUpdate", Kind::kTime},
    {"tracked_since", "trackedSince", Kind::kTime},
};

const std::vector<Column> kLightningDealColumns = {
    {"asin", "asin"},
    {"title", "title"},
    {"", nullptr, Kind::kPlace},
    {"deal_state", "dealState"},
    {"deal_price", "dealPrice", Kind::kPrice},
    {"current_price", "currentPrice", Kind::kPrice},
    {"percent_claimed", "percentClaimed"},
    {"is_prime_eligible", "isPrimeEligible"},
    {"rating", "rating"},
    {"total_reviews", "totalReviews"},
    {"start_time", "startTime", Kind::kTime},
    {"end_time", "endTime", Kind::kTime},
    {"last_update", "lastUpdate", Kind::kTime},
};

const std::vector<Column> kDealColumns = {
    {"asin", "asin"},
    {"title", "title"},
    {"", nullptr, Kind::kPlace},
    {"root_category", "rootCat"},
    {"amazon_price", "current", Kind::kPrice, 0},
    {"new_price", "current", Kind::kPrice, 1},
    {"used_price", "current", Kind::kPrice, 2},
    {"sales_rank", "current", Kind::kValue, 3},
    {"last_update", "lastUpdate", Kind::kTime},
    {"creation_date", "creationDate", Kind::kTime},
};

// Offer history comes as [time, price, shipping, time, price, shipping, ...].
void append_offer_rows(Json& out, const Json& product) {
  const Json& offers = member(product, "offers");
  // A product without an offers list adds no offer rows.
  if (!offers.is_array()) return;
  for (const Json& offer : offers) {
    if (!offer.is_object()) continue;
    const Json& history = member(offer, "offerCSV");
    // Fewer than three entries leave price and shipping null.
    const std::size_t n = history.is_array() ? history.size() : 0;
    Json row = Json::object();
    row["asin"] = member(product, "asin");
    row["offer_id"] = member(offer, "offerId");
    row["seller_id"] = member(offer, "sellerId");
    row["condition"] = member(offer, "condition");
    row["is_prime"] = member(offer, "isPrime");
    row["is_fba"] = member(offer, "isFBA");
    row["is_amazon"] = member(offer, "isAmazon");
    // The last triple is the latest: with [t1, 500, 0, t2, 450, 100], n is 6, so price is 4.50 and
    // shipping 1.00.
    row["price"] = n >= 3 ? price(history[n - 2]) : Json(nullptr);
    row["shipping"] = n >= 3 ? price(history[n - 1]) : Json(nullptr);
    row["last_seen"] = iso_time(member(offer, "lastSeen"));
    out.push_back(std::move(row));
  }
}

// Items of handed-over rows are freed in runs of this many: neighbours freed
// together coalesce into blocks that the allocator hands out again for the
// next rows, where items freed one by one leave holes too small for a row
// and the rows take fresh pages instead.
constexpr std::size_t kFreedRun = 1024;

// Calls `each` with every item of `rows` (an array), in order. `Rows` is a
// const array when the rows are read, a non-const one when they were handed
// over: the items are then freed as soon as `each` is done with them, so
// that a large response's items and the rows made of them are not held
// whole at the same time.
template <class Rows, class Each>
void for_each_item(Rows& rows, Each each) {
  require_array(rows, "rows");
  // Items are set to null rather than erased, so the array keeps its size and later indices stay
  // valid.
  std::size_t kept = 0;  // the first item not freed yet
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // std::as_const gives each the same const view whether or not the rows are freed.
    each(std::as_const(rows[i]));
    if constexpr (!std::is_const_v<Rows>) {
      // With 2500 items, runs are freed after items 1024, 2048 and 2500.
      if (i + 1 - kept == kFreedRun || i + 1 == rows.size())
        for (; kept <= i; ++kept) rows[kept] = nullptr;
    }
  }
}

template <class Rows>
Json rows_of(Rows& rows, const FormatOptions& options, const std::vector<Column>& columns) {
  Json out = Json::array();
  // Reserving happens only for an array; anything else is rejected by require_array inside
  // for_each_item.
  if (rows.is_array()) out.get_ref<Json::array_t&>().reserve(rows.size());
  for_each_item(rows, [&](const Json& item) { out.push_back(table_row(item, columns, options)); });
  return out;
}

template <class Rows>
FormattedProductExport product_export(Rows& rows, const FormatOptions& options, bool offers_requested) {
  FormattedProductExport out;
  Json products = Json::array();
  if (rows.is_array()) products.get_ref<Json::array_t&>().reserve(rows.size());
  Json offers = Json::array();
  for_each_item(rows, [&](const Json& product) {
    products.push_back(table_row(product, kProductColumns, options));
    if (offers_requested) append_offer_rows(offers, product);
  });
  out.products = std::move(products);
  // A requested offers sheet is present even when it is empty.
  if (offers_requested) out.sheets["offers"] = std::move(offers);
  return out;
}

template <class Rows>
FormattedCategoryExport category_export(Rows& rows, const FormatOptions& options, const Json& parent_rows) {
  // parent_rows is checked before any row is read, and is only ever read, never freed.
  require_array(parent_rows, "parent_rows");
  FormattedCategoryExport out;
  out.categories = rows_of(rows, options, kCategoryColumns);
  // No parents sheet is made for an empty parents list.
  if (!parent_rows.empty()) out.sheets["parents"] = rows_of(parent_rows, options, kCategoryColumns);
  return out;
}

template <class Rows>
FormattedSellerExport seller_export(Rows& rows, const FormatOptions& options) {
  FormattedSellerExport out;
  Json sellers = Json::array();
  if (rows.is_array()) sellers.get_ref<Json::array_t&>().reserve(rows.size());
  Json storefront = Json::array();
  for_each_item(rows, [&](const Json& seller) {
    sellers.push_back(table_row(seller, kSellerColumns, options));
    const Json& asins = member(seller, "asinList");
    // Returning here skips only this seller's storefront rows, not the seller row.
    if (!asins.is_array()) return;
    for (const Json& asin : asins) storefront.push_back({{"seller_id", member(seller, "sellerId")}, {"asin", asin}});
  });
  out.sellers = std::move(sellers);
  // Unlike offers, a storefront sheet appears only when it has rows.
  if (!storefront.empty()) out.sheets["storefront"] = std::move(storefront);
  return out;
}

}  // namespace

// Rows is deduced as const Json, so the items are only read.
FormattedProductExport format_product_export(const Json& rows, const FormatOptions& options, bool offers_requested) {
  return product_export(rows, options, offers_requested);
}

// rows is an lvalue here, so Rows is deduced as Json and the caller's array is left holding nulls.
FormattedProductExport format_product_export(Json&& rows, const FormatOptions& options, bool offers_requested) {
  return product_export(rows, options, offers_requested);
}

FormattedCategoryExport format_category_export(const Json& rows, const FormatOptions& options,
                                               const Json& parent_rows) {
  return category_export(rows, options, parent_rows);
}

FormattedCategoryExport format_category_export(Json&& rows, const FormatOptions& options, const Json& parent_rows) {
  return category_export(rows, options, parent_rows);
}

FormattedSellerExport format_seller_export(const Json& rows, const FormatOptions& options) {
  return seller_export(rows, options);
}

FormattedSellerExport format_seller_export(Json&& rows, const FormatOptions& options) {
  return seller_export(rows, options);
}

FormattedLightningDealExport format_lightning_deal_export(const Json& rows, const FormatOptions& options) {
  FormattedLightningDealExport out;
  out.deals = rows_of(rows, options, kLightningDealColumns);
  return out;
}

FormattedLightningDealExport format_lightning_deal_export(Json&& rows, const FormatOptions& options) {
  FormattedLightningDealExport out;
  out.deals = rows_of(rows, options, kLightningDealColumns);
  return out;
}

FormattedSearchInsightsExport format_search_insights_export(const Json& section, const FormatOptions& options,
                                                            const std::string& query_name) {
  FormattedSearchInsightsExport out;
  // A non-object section gives an empty result, without even a summary sheet.
  if (!section.is_object()) return out;
  Json metrics = Json::array();
  for (const auto& [key, value] : section.items()) {
    // A list counts as records only when it is non-empty and its first element is an object; an
    // empty list or a list of numbers becomes one metric row with the list as its value.
    const bool records = value.is_array() && !value.empty() && value[0].is_object();
    if (records) {
      // For query "q" and key "top", the sheet is named "q top".
      out.sheets[query_name + " " + key] = value;
      continue;
    }
    Json row = Json::object();
    row["query_name"] = query_name;
    row["site"] = options.site;
    row["metric"] = key;
    row["value"] = value;
    metrics.push_back(std::move(row));
  }
  // The summary comes first, the record lists after it.
  Json sheets = Json::object();
  // The summary sheet is added even when it has no metric rows.
  sheets[query_name] = std::move(metrics);
  // The record sheets are moved, not copied, into the new object, after the summary.
  for (auto& [name, rows] : out.sheets.items()) sheets[name] = std::move(rows);
  out.sheets = std::move(sheets);
  return out;
}

FormattedBestSellersExport format_best_sellers_export(const Json& section, const FormatOptions& options,
                                                      const Json& category_id) {
  FormattedBestSellersExport out;
  Json rows = Json::array();
  const Json& asins = member(section, "asinList");
  // Computed once and shared by every row.
  const Json last_update = iso_time(member(section, "lastUpdate"));
  if (asins.is_array()) {
    // Ranks count from 1 in list order, with null ASINs still taking a rank.
    std::int64_t rank = 0;
    for (const Json& asin : asins) {
      Json row = Json::object();
      row["rank"] = ++rank;
      row["asin"] = asin;
      row["category_id"] = category_id;
      row["site"] = options.site;
      row["domain_id"] = options.domain_id;
      row["last_update"] = last_update;
      rows.push_back(std::move(row));
    }
  }
  out.asin_rows = std::move(rows);
  return out;
}

FormattedDealExport format_deal_export(const Json& rows, const FormatOptions& options) {
  FormattedDealExport out;
  out.deals = rows_of(rows, options, kDealColumns);
  return out;
}

// Same table as the const overload, but each item is freed once its row is made.
FormattedDealExport format_deal_export(Json&& rows, const FormatOptions& options) {
  FormattedDealExport out;
  out.deals = rows_of(rows, options, kDealColumns);
  return out;
}

}  // namespace corvix::pricewell::formatters
