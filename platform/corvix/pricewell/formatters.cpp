#include "corvix/pricewell/formatters.h"

#include <stdexcept>

#include "corvix/pricewell/time.h"
#include "corvix/support/json_value_text.h"

namespace corvix::pricewell::formatters {
namespace {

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
  if (!cents.is_number() || cents.is_boolean()) return nullptr;
  const double value = cents.get<double>();
  return value < 0 ? Json(nullptr) : Json(value / 100.0);
}

Json element(const Json& list, std::size_t index) {
  return list.is_array() && index < list.size() ? list[index] : Json(nullptr);
}

Json iso_time(const Json& minutes) {
  if (!minutes.is_number_integer()) return nullptr;
  if (minutes.is_number_unsigned() && minutes.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return nullptr;
  auto iso = time::pricewell_minutes_to_iso(minutes.get<std::int64_t>());
  return iso ? Json(*iso) : Json(nullptr);
}

Json joined(const Json& list, const char* separator) {
  if (!list.is_array()) return list;
  std::string out;
  for (const Json& item : list) {
    if (item.is_null()) continue;
    if (!out.empty()) out += separator;
    out += support::json_value_text(item);
  }
  return out;
}

// "Electronics > Computers" from a list of {"catId", "name"} records.
Json category_path(const Json& tree) {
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

Json place(const FormatOptions& options) {
  Json out = Json::object();
  out["site"] = options.site;
  out["domain_id"] = options.domain_id;
  return out;
}

Json id_row(const char* column, const Json& item, const FormatOptions& options) {
  Json out = Json::object();
  out[column] = item;
  out.update(place(options));
  return out;
}

Json product_row(const Json& p, const FormatOptions& options) {
  if (!p.is_object()) return id_row("asin", p, options);
  const Json& stats = member(p, "stats");
  const Json& current = member(stats, "current");
  Json row = Json::object();
  row["asin"] = member(p, "asin");
  row["title"] = member(p, "title");
  row["brand"] = member(p, "brand");
  row["manufacturer"] = member(p, "manufacturer");
  row["model"] = member(p, "model");
  row["product_group"] = member(p, "productGroup");
  row["binding"] = member(p, "binding");
  row.update(place(options));
  row["root_category"] = member(p, "rootCategory");
  row["category_path"] = category_path(member(p, "categoryTree"));
  row["ean_list"] = joined(member(p, "eanList"), ",");
  row["amazon_price"] = price(element(current, 0));
  row["new_price"] = price(element(current, 1));
  row["used_price"] = price(element(current, 2));
  row["sales_rank"] = element(current, 3);
  row["buy_box_price"] = price(member(stats, "buyBoxPrice"));
  row["last_update"] = iso_time(member(p, "lastUpdate"));
  row["last_price_change"] = iso_time(member(p, "lastPriceChange"));
  row["tracking_since"] = iso_time(member(p, "trackingSince"));
  row["listed_since"] = iso_time(member(p, "listedSince"));
  return row;
}

// Offer history comes as [time, price, shipping, time, price, shipping, ...].
void append_offer_rows(Json& out, const Json& product) {
  const Json& offers = member(product, "offers");
  if (!offers.is_array()) return;
  for (const Json& offer : offers) {
    if (!offer.is_object()) continue;
    const Json& history = member(offer, "offerCSV");
    const std::size_t n = history.is_array() ? history.size() : 0;
    Json row = Json::object();
    row["asin"] = member(product, "asin");
    row["offer_id"] = member(offer, "offerId");
    row["seller_id"] = member(offer, "sellerId");
    row["condition"] = member(offer, "condition");
    row["is_prime"] = member(offer, "isPrime");
    row["is_fba"] = member(offer, "isFBA");
    row["is_amazon"] = member(offer, "isAmazon");
    row["price"] = n >= 3 ? price(history[n - 2]) : Json(nullptr);
    row["shipping"] = n >= 3 ? price(history[n - 1]) : Json(nullptr);
    row["last_seen"] = iso_time(member(offer, "lastSeen"));
    out.push_back(std::move(row));
  }
}

Json category_row(const Json& c, const FormatOptions& options) {
  if (!c.is_object()) return id_row("cat_id", c, options);
  Json row = Json::object();
  row["cat_id"] = member(c, "catId");
  row["name"] = member(c, "name");
  row["context_free_name"] = member(c, "contextFreeName");
  row["parent"] = member(c, "parent");
  row.update(place(options));
  row["highest_rank"] = member(c, "highestRank");
  row["lowest_rank"] = member(c, "lowestRank");
  row["product_count"] = member(c, "productCount");
  const Json& children = member(c, "children");
  row["children_count"] = children.is_array() ? Json(children.size()) : Json(nullptr);
  row["is_browse_node"] = member(c, "isBrowseNode");
  return row;
}

Json seller_row(const Json& s, const FormatOptions& options) {
  if (!s.is_object()) return id_row("seller_id", s, options);
  const Json& asins = member(s, "asinList");
  Json row = Json::object();
  row["seller_id"] = member(s, "sellerId");
  row["seller_name"] = member(s, "sellerName");
  row.update(place(options));
  row["rating"] = member(s, "currentRating");
  row["rating_count"] = member(s, "currentRatingCount");
  row["has_fba"] = member(s, "hasFBA");
  row["is_scammer"] = member(s, "isScammer");
  row["storefront_asin_count"] = asins.is_array() ? Json(asins.size()) : Json(nullptr);
  row["last_update"] = iso_time(member(s, "lastUpdate"));
  row["tracked_since"] = iso_time(member(s, "trackedSince"));
  return row;
}

Json lightning_row(const Json& d, const FormatOptions& options) {
  if (!d.is_object()) return id_row("asin", d, options);
  Json row = Json::object();
  row["asin"] = member(d, "asin");
  row["title"] = member(d, "title");
  row.update(place(options));
  row["deal_state"] = member(d, "dealState");
  row["deal_price"] = price(member(d, "dealPrice"));
  row["current_price"] = price(member(d, "currentPrice"));
  row["percent_claimed"] = member(d, "percentClaimed");
  row["is_prime_eligible"] = member(d, "isPrimeEligible");
  row["rating"] = member(d, "rating");
  row["total_reviews"] = member(d, "totalReviews");
  row["start_time"] = iso_time(member(d, "startTime"));
  row["end_time"] = iso_time(member(d, "endTime"));
  row["last_update"] = iso_time(member(d, "lastUpdate"));
  return row;
}

Json deal_row(const Json& d, const FormatOptions& options) {
  if (!d.is_object()) return id_row("asin", d, options);
  const Json& current = member(d, "current");
  Json row = Json::object();
  row["asin"] = member(d, "asin");
  row["title"] = member(d, "title");
  row.update(place(options));
  row["root_category"] = member(d, "rootCat");
  row["amazon_price"] = price(element(current, 0));
  row["new_price"] = price(element(current, 1));
  row["used_price"] = price(element(current, 2));
  row["sales_rank"] = element(current, 3);
  row["last_update"] = iso_time(member(d, "lastUpdate"));
  row["creation_date"] = iso_time(member(d, "creationDate"));
  return row;
}

template <typename RowOf>
Json rows_of(const Json& rows, const FormatOptions& options, RowOf row_of) {
  require_array(rows, "rows");
  Json out = Json::array();
  for (const Json& item : rows) out.push_back(row_of(item, options));
  return out;
}

}  // namespace

FormattedProductExport format_product_export(const Json& rows, const FormatOptions& options, bool offers_requested) {
  FormattedProductExport out;
  out.products = rows_of(rows, options, product_row);
  if (offers_requested) {
    Json offers = Json::array();
    for (const Json& product : rows) append_offer_rows(offers, product);
    out.sheets["offers"] = std::move(offers);
  }
  return out;
}

FormattedCategoryExport format_category_export(const Json& rows, const FormatOptions& options,
                                               const Json& parent_rows) {
  require_array(parent_rows, "parent_rows");
  FormattedCategoryExport out;
  out.categories = rows_of(rows, options, category_row);
  if (!parent_rows.empty()) out.sheets["parents"] = rows_of(parent_rows, options, category_row);
  return out;
}

FormattedSellerExport format_seller_export(const Json& rows, const FormatOptions& options) {
  FormattedSellerExport out;
  out.sellers = rows_of(rows, options, seller_row);
  Json storefront = Json::array();
  for (const Json& seller : rows) {
    const Json& asins = member(seller, "asinList");
    if (!asins.is_array()) continue;
    for (const Json& asin : asins) storefront.push_back({{"seller_id", member(seller, "sellerId")}, {"asin", asin}});
  }
  if (!storefront.empty()) out.sheets["storefront"] = std::move(storefront);
  return out;
}

FormattedLightningDealExport format_lightning_deal_export(const Json& rows, const FormatOptions& options) {
  FormattedLightningDealExport out;
  out.deals = rows_of(rows, options, lightning_row);
  return out;
}

FormattedSearchInsightsExport format_search_insights_export(const Json& section, const FormatOptions& options,
                                                            const std::string& query_name) {
  FormattedSearchInsightsExport out;
  if (!section.is_object()) return out;
  Json metrics = Json::array();
  for (const auto& [key, value] : section.items()) {
    const bool records = value.is_array() && !value.empty() && value[0].is_object();
    if (records) {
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
  sheets[query_name] = std::move(metrics);
  for (auto& [name, rows] : out.sheets.items()) sheets[name] = std::move(rows);
  out.sheets = std::move(sheets);
  return out;
}

FormattedBestSellersExport format_best_sellers_export(const Json& section, const FormatOptions& options,
                                                      const Json& category_id) {
  FormattedBestSellersExport out;
  Json rows = Json::array();
  const Json& asins = member(section, "asinList");
  const Json last_update = iso_time(member(section, "lastUpdate"));
  if (asins.is_array()) {
    std::int64_t rank = 0;
    for (const Json& asin : asins) {
      Json row = Json::object();
      row["rank"] = ++rank;
      row["asin"] = asin;
      row["category_id"] = category_id;
      row.update(place(options));
      row["last_update"] = last_update;
      rows.push_back(std::move(row));
    }
  }
  out.asin_rows = std::move(rows);
  return out;
}

FormattedDealExport format_deal_export(const Json& rows, const FormatOptions& options) {
  FormattedDealExport out;
  out.deals = rows_of(rows, options, deal_row);
  return out;
}

}  // namespace corvix::pricewell::formatters
