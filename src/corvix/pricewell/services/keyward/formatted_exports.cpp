#include <stdexcept>

#include "corvix/pricewell/services/keyward.h"
#include "corvix/support/json_value_text.h"

namespace corvix::pricewell::services::keyward {
namespace {

template <typename Formatted, typename Member>
const std::optional<Json>* candidate(const std::optional<Formatted>& field, Member member) {
  if (!field || !((*field).*member)) return nullptr;
  return &((*field).*member);
}

template <typename Formatted>
void merge_sheets(Json& sheets, const std::optional<Formatted>& field) {
  if (!field) return;
  const Json& own = field->extra_sheets();
  if (!own.is_object()) throw std::invalid_argument("a formatter's extra sheets must be an object");
  for (auto it = own.begin(); it != own.end(); ++it) sheets[it.key()] = it.value();
}

}  // namespace

const Json* FormattedResponseExports::primary_rows() const {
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

std::optional<Json> FormattedResponseExports::extra_sheets() const {
  Json sheets = Json::object();
  merge_sheets(sheets, product);
  merge_sheets(sheets, category);
  merge_sheets(sheets, seller);
  merge_sheets(sheets, lightning);
  merge_sheets(sheets, search_insights);
  merge_sheets(sheets, best_sellers);
  merge_sheets(sheets, deal);
  if (sheets.empty()) return std::nullopt;
  return sheets;
}

std::string _search_insights_query_name(const Json& params) {
  if (!params.is_object()) throw std::invalid_argument("params must be an object, not " + std::string(params.type_name()));
  for (const char* key : {"queryName", "query_name", "name", "keyword", "term"}) {
    const auto it = params.find(key);
    if (it != params.end() && support::json_is_present(*it)) return support::json_value_text(*it);
  }
  return "product-finder";
}

const Json& _first(const Json& value) { return value.is_array() && !value.empty() ? value.front() : value; }

}  // namespace corvix::pricewell::services::keyward
