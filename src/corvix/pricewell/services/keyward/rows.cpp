/*
 * Turns an API response object into rows for export. extract_rows picks one list from the payload
 * by a fixed order of keys and returns it in an ExtractedRows that either borrows the list from
 * the payload or owns a newly built one; take() then moves, copies or hands over that list.
 * ResponseExportRows finds the primary row list through _primary_row_items and gives each row the
 * payload's other top-level members plus the item's own members; when no list is found, a single
 * row holds the whole payload. The row pointers point into the payload, which must outlive the
 * objects built from it.
 */
#include <array>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "corvix/pricewell/services/keyward.h"

namespace corvix::pricewell::services::keyward {
namespace {

// The order sets the priority in _primary_row_items: the first key whose value yields any rows
// becomes the row source.
constexpr std::array<std::string_view, 10> kRowSourceKeys{"products",      "sellers",       "categories", "deals",
                                                          "bestSellersList", "asinList",      "sellerIdList",
                                                          "lightningDeals", "trackings",     "notifications"};

void require_payload_object(const Json& payload, const char* name) {
  if (!payload.is_object())
    throw std::invalid_argument(std::string(name) + " must be an object, not " + payload.type_name());
}

// A member, or nullptr when it is missing or null.
const Json* present(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  // A null member counts as missing, so it never wins a lookup.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

const Json* list_member(const Json& object, std::string_view key) {
  const Json* value = present(object, key);
  return value && value->is_array() ? value : nullptr;
}

Json values_of(const Json& object) {
  Json out = Json::array();
  for (const Json& value : object) out.push_back(value);
  return out;
}

}  // namespace

ExtractedRows extract_rows(const Json& payload) {
  require_payload_object(payload, "payload");
  // "sellers" is tried first; a sellers value that is neither an array nor an object falls through
  // to the keys below.
  if (const Json* sellers = present(payload, "sellers")) {
    if (sellers->is_array()) return ExtractedRows(sellers);
    if (sellers->is_object()) return ExtractedRows(values_of(*sellers));
  }
  for (std::string_view key : {"products", "asinList", "sellerIdList", "lightningDeals", "trackings", "notifications"})
    if (const Json* list = list_member(payload, key)) return ExtractedRows(list);
  if (const Json* categories = present(payload, "categories"); categories && categories->is_object())
    return ExtractedRows(values_of(*categories));
  if (const Json* deals = present(payload, "deals"); deals && deals->is_object()) {
    // A deals object gives its "dr" list, else its inner "deals" list, else the object itself as
    // the only row.
    if (const Json* dr = list_member(*deals, "dr")) return ExtractedRows(dr);
    if (const Json* inner = list_member(*deals, "deals")) return ExtractedRows(inner);
    return ExtractedRows(Json::array({*deals}));
  }
  if (const Json* best = present(payload, "bestSellersList"); best && best->is_object()) {
    if (const Json* asins = list_member(*best, "asinList")) return ExtractedRows(asins);
    return ExtractedRows(Json::array({*best}));
  }
  // With no list at all, totalResults alone becomes a one-row result such as [{"totalResults":
  // 0}].
  if (const Json* total = present(payload, "totalResults")) {
    Json row = Json::object();
    row["totalResults"] = *total;
    return ExtractedRows(Json::array({std::move(row)}));
  }
  return ExtractedRows(Json::array());
}

ExtractedRows extract_rows(Json& payload) {
  ExtractedRows rows = extract_rows(std::as_const(payload));
  // A borrowed list lies in `payload`, which is the caller's to change.
  rows.changeable_ = const_cast<Json*>(rows.borrowed_);
  return rows;
}

Json ExtractedRows::take() {
  // A changeable list is moved out of payload and its slot set to null, leaving payload well
  // formed; a list that is only borrowed is copied so payload stays as it was.
  Json out = changeable_ ? std::move(*changeable_) : borrowed_ ? *borrowed_ : std::move(owned_);
  if (changeable_) *changeable_ = nullptr;
  borrowed_ = nullptr;
  changeable_ = nullptr;
  // After take() the object holds an empty array, so a second call returns [].
  owned_ = Json::array();
  return out;
}

RowRefs _rows_from_response_value(std::string_view key, const Json* value) {
  RowRefs out;
  if (value == nullptr) return out;
  if (value->is_array()) {
    out.reserve(value->size());
    for (const Json& item : *value) out.push_back(&item);
    return out;
  }
  // Scalars give no rows. For "deals" the inner "dr" or "deals" list is used and for
  // "bestSellersList" the "asinList"; any other object, or one lacking those lists, gives its
  // member values as rows.
  if (!value->is_object()) return out;
  const Json* inner = nullptr;
  if (key == "deals") {
    inner = list_member(*value, "dr");
    if (!inner) inner = list_member(*value, "deals");
  } else if (key == "bestSellersList") {
    inner = list_member(*value, "asinList");
  }
  const Json& source = inner ? *inner : *value;
  out.reserve(source.size());
  for (const Json& item : source) out.push_back(&item);
  return out;
}

RowItems _primary_row_items(const Json& payload) {
  require_payload_object(payload, "payload");
  for (std::string_view key : kRowSourceKeys) {
    const auto it = payload.find(key);
    RowRefs rows = _rows_from_response_value(key, it == payload.end() ? nullptr : &*it);
    // An empty list falls through to the next key; if no key yields rows, the returned RowItems is
    // empty.
    if (!rows.empty()) return {std::string(key), std::move(rows)};
  }
  return {};
}

std::string _scalar_item_field(const std::optional<std::string>& row_source_key) {
  // Sets the column a non-object item goes into; an absent key gives "value".
  if (row_source_key == "sellerIdList") return "sellerId";
  if (row_source_key == "asinList" || row_source_key == "bestSellersList") return "asin";
  return "value";
}

ResponseExportRows::ResponseExportRows(const Json& payload) : payload_(payload) {
  require_payload_object(payload, "payload");
  items_ = _primary_row_items(payload);
  // When no row list exists, the whole payload forms a single row.
  whole_response_ = items_.items.empty();
  if (whole_response_) return;
  source_value_ = *items_.key;
  scalar_column_ = _scalar_item_field(items_.key);
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (it.key() != *items_.key && it.key() != "searchInsights") base_.emplace_back(&it.key(), &it.value());
}

void ResponseExportRows::for_each_member(std::size_t index, const MemberVisitor& visit) const {
  if (whole_response_) {
    for (auto it = payload_.begin(); it != payload_.end(); ++it) visit(it.key(), it.value());
    return;
  }
  const Json& item = *items_.items[index];
  const bool object_item = item.is_object();
  // The value the item gives a column, when it gives one.
  const auto from_item = [&](std::string_view key) -> const Json* {
    if (object_item) {
      const auto it = item.find(key);
      return it == item.end() ? nullptr : &*it;
    }
    return key == scalar_column_ ? &item : nullptr;
  };
  bool row_source_in_base = false;
  // For {"asinList": ["A1", "A2"], "domain": 1}, row 0 visits domain 1, then rowSource "asinList",
  // then asin "A1".
  for (const auto& [key, value] : base_) {
    const Json* own = from_item(*key);
    if (*key == "rowSource") {
      row_source_in_base = true;
      // rowSource takes the item's own value when it has one, and otherwise the name of the row
      // source key.
      visit(*key, own ? *own : source_value_);
    } else {
      // A base member that the item also has takes the item's value, keeping the base member's
      // position.
      visit(*key, own ? *own : *value);
    }
  }
  const auto in_base = [&](std::string_view key) {
    for (const auto& entry : base_)
      if (*entry.first == key) return true;
    return false;
  };
  if (!row_source_in_base) {
    const Json* own = from_item("rowSource");
    visit("rowSource", own ? *own : source_value_);
  }
  if (object_item) {
    for (auto it = item.begin(); it != item.end(); ++it)
      if (it.key() != "rowSource" && !in_base(it.key())) visit(it.key(), it.value());
  } else if (scalar_column_ != "rowSource" && !in_base(scalar_column_)) {
    visit(scalar_column_, item);
  }
}

Json ResponseExportRows::row(std::size_t index) const {
  Json out = Json::object();
  for_each_member(index, [&](std::string_view key, const Json& value) { out[std::string(key)] = value; });
  return out;
}

Json raw_response_to_export_rows(const Json& payload) {
  const ResponseExportRows rows(payload);
  Json out = Json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(rows.row(i));
  return out;
}

}  // namespace corvix::pricewell::services::keyward
