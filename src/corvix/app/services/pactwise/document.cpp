// The document as a whole: the mode, the root, the schema version, the
// products array and the uniqueness of product keys.
#include <unordered_set>

#include "corvix/support/text.h"
#include "validators.h"

namespace corvix::app::services::pactwise {

// Checks run in a fixed order: mode, root, schema version, then products. A bad mode, a non-object
// root or an unusable products member ends the call early. A bad schema version does not.
std::vector<std::string> validate_document(const Json& document, const ValidateOptions& options) {
  Errors errors;

  // " Delivery " becomes "delivery"; any other text gets one entry listing the three modes.
  const std::string mode = support::unicode_lower(support::trim(options.mode));
  if (!is_member(VALIDATION_MODES, std::string_view(mode))) {
    _add_error(errors, "mode", "必须为 " + sorted_members(VALIDATION_MODES));
    return errors;
  }
  if (!document.is_object()) {
    _add_error(errors, "root", "数据合同根节点必须是对象");
    return errors;
  }

  const std::string schema_version = normalized_text(member_of(document, "schema_version"));
  // A bad version is recorded, but products are still checked with that version text.
  if (!is_member(SUPPORTED_SCHEMA_VERSIONS, std::string_view(schema_version)))
    _add_error(errors, "schema_version", "必须为 " + sorted_members(SUPPORTED_SCHEMA_VERSIONS));

  const Json& products = member_of(document, "products");
  if (!is_non_empty_array(products)) {
    _add_error(errors, "products", "必须包含至少一个数据产品");
    return errors;
  }

  ProjectFiles files(options.project_root);
  std::unordered_set<std::string> seen_keys;
  std::size_t index = 0;
  for (const Json& product : products) {
    _validate_product(product, index, schema_version, mode, files, errors);
    const Json& key = member_of(product, "product_key");
    if (_is_non_empty_text(key)) {
      // Keys are compared after trimming only. "a" and " a " clash, and the later one is flagged
      // at its own index; "A" and "a" do not clash.
      std::string trimmed = support::trim(key.get_ref<const std::string&>());
      if (!seen_keys.insert(trimmed).second)
        _add_error(errors, "products[" + std::to_string(index) + "].product_key", "数据产品标识重复");
    }
    ++index;
  }
  // Runs after every product has been handed the files, so its entries follow the per-product
  // ones.
  files.settle(errors);
  return errors;
}

}  // namespace corvix::app::services::pactwise
