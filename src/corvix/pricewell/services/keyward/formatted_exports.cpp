/*
 * Reads the formatter results held by FormattedResponseExports and helps choose names for them.
 * primary_rows picks the first present row array in a fixed order (search insights is no
 * candidate), and extra_sheets merges every formatter's extra sheets into one object, copying them
 * from a const record and moving them out of an rvalue one.
 */
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "corvix/pricewell/services/keyward.h"
#include "corvix/support/json_value_text.h"

namespace corvix::pricewell::services::keyward {
namespace {

template <typename Formatted, typename Member>
const std::optional<Json>* candidate(const std::optional<Formatted>& field, Member member) {
  // Nothing when the formatter result is absent or its row member is empty.
  if (!field || !((*field).*member)) return nullptr;
  return &((*field).*member);
}

// `Field` is a const formatter result when its sheets are copied, a
// non-const one when they move.
template <typename Field>
void merge_sheets(Json& sheets, Field& field) {
  if (!field) return;
  // The const path reads through extra_sheets(); the non-const one takes the `sheets` member
  // directly so its values can be moved.
  auto& own = [&]() -> auto& {
    if constexpr (std::is_const_v<Field>) {
      return field->extra_sheets();
    } else {
      return field->sheets;
    }
  }();
  if (!own.is_object()) throw std::invalid_argument("a formatter's extra sheets must be an object");
  for (auto it = own.begin(); it != own.end(); ++it) {
    if constexpr (std::is_const_v<Field>) {
      // A later formatter's sheet with the same name overwrites an earlier one.
      sheets[it.key()] = it.value();
    } else {
      sheets[it.key()] = std::move(it.value());
    }
  }
}

template <typename Record>
std::optional<Json> merged_sheets(Record& record) {
  Json sheets = Json::object();
  merge_sheets(sheets, record.product);
  merge_sheets(sheets, record.category);
  merge_sheets(sheets, record.seller);
  merge_sheets(sheets, record.lightning);
  merge_sheets(sheets, record.search_insights);
  merge_sheets(sheets, record.best_sellers);
  merge_sheets(sheets, record.deal);
  // No sheets at all gives nothing rather than an empty object.
  if (sheets.empty()) return std::nullopt;
  return sheets;
}

}  // namespace

const Json* FormattedResponseExports::primary_rows() const {
  // The order decides which rows win when several formatters produced some.
  const std::optional<Json>* candidates[] = {
      candidate(product, &formatters::FormattedProductExport::products),
      candidate(category, &formatters::FormattedCategoryExport::categories),
      candidate(seller, &formatters::FormattedSellerExport::sellers),
      candidate(lightning, &formatters::FormattedLightningDealExport::deals),
      candidate(best_sellers, &formatters::FormattedBestSellersExport::asin_rows),
      candidate(deal, &formatters::FormattedDealExport::deals),
  };
  for (const std::optional<Json>* chosen : candidates) {
    if (chosen == nullptr) continue;
    if (!(*chosen)->is_array())
      throw std::invalid_argument("primary rows must be an array, not " + std::string((*chosen)->type_name()));
    return &**chosen;
  }
  return nullptr;
}

Json* FormattedResponseExports::primary_rows() {
  // The const_cast is sound because this overload only runs on a non-const object.
  return const_cast<Json*>(std::as_const(*this).primary_rows());
}

std::optional<Json> FormattedResponseExports::extra_sheets() const& { return merged_sheets(*this); }

std::optional<Json> FormattedResponseExports::extra_sheets() && { return merged_sheets(*this); }

std::string _search_insights_query_name(const Json& params) {
  if (!params.is_object()) throw std::invalid_argument("params must be an object, not " + std::string(params.type_name()));
  // Keys are tried in order and the first present one wins: {"name": "x", "keyword": "y"} gives
  // "x"; with none present the result is "product-finder".
  for (const char* key : {"queryName", "query_name", "name", "keyword", "term"}) {
    const auto it = params.find(key);
    if (it != params.end() && support::json_is_present(*it)) return support::json_value_text(*it);
  }
  return "product-finder";
}

// The first element of a non-empty array; anything else, an empty array included, is returned as
// it is.
const Json& _first(const Json& value) { return value.is_array() && !value.empty() ? value.front() : value; }

}  // namespace corvix::pricewell::services::keyward
