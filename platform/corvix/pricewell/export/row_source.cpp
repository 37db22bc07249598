/*
 * Presents a JSON array as spreadsheet rows. The constructor rejects anything else, and each
 * element is visited member by member; a non-object element is visited as one member named value.
 */
#include <stdexcept>

#include "corvix/pricewell/export.h"

namespace corvix::pricewell::exports {

JsonRowSource::JsonRowSource(const Json& rows) : rows_(rows) {
  if (!rows.is_array()) throw std::invalid_argument("rows must be an array, not " + std::string(rows.type_name()));
}

void JsonRowSource::for_each_member(std::size_t index, const MemberVisitor& visit) const {
  const Json& row = rows_[index];
  if (!row.is_object()) {
    visit("value", row);
    return;
  }
  for (auto it = row.begin(); it != row.end(); ++it) visit(it.key(), it.value());
}

}  // namespace corvix::pricewell::exports
