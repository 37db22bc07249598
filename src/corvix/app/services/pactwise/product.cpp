// One element of the products array: identity, source, contract status, the
// delivery rules for real-data products, then the sub-validators in order.
#include "validators.h"

namespace corvix::app::services::pactwise {

void _validate_product(const Json& product, std::size_t index, const std::string& schema_version,
                       const std::string& mode, ProjectFiles& files, Errors& errors) {
  const std::string location = "products[" + std::to_string(index) + "]";
  if (!product.is_object()) {
    _add_error(errors, location, "数据产品必须是对象");
    return;
  }

  const Json& product_key = member_of(product, "product_key");
  const std::string source = normalized_lower(member_of(product, "source"));
  const std::string status = normalized_lower(member_of(product, "contract_status"));
  const Json& real_data_flag = member_of(product, "requires_real_data");
  // Only an explicit boolean false releases a product from the real-data
  // rules; "false", 0 and null do not.
  const bool requires_real_data = !(real_data_flag.is_boolean() && !real_data_flag.get<bool>());

  if (!_is_non_empty_text(product_key)) _add_error(errors, location + ".product_key", "必须提供数据产品标识");
  if (source.empty()) _add_error(errors, location + ".source", "必须提供数据来源");
  if (!is_member(ALLOWED_CONTRACT_STATUSES, std::string_view(status))) {
    _add_error(errors, location + ".contract_status", "合同状态无效");
    return;
  }

  const bool delivery = mode == "delivery";
  if (delivery && requires_real_data && status != "verified")
    _add_error(errors, location + ".contract_status", "交付时真实数据合同必须为 verified");
  if (delivery && status == "mock-only" && requires_real_data)
    _add_error(errors, location + ".contract_status", "真实数据产品不能以 mock-only 交付");

  _validate_verification(product, location, status, errors);
  _validate_technical_contract(product, location, status, source, schema_version, errors);
  _validate_blockers(product, location, status, errors);
  _validate_deferred_attachment(product, location, status, errors);
  if (requires_real_data && status == "verified") _validate_implementation(product, location, mode, files, errors);
  _scan_forbidden_content(product, location, errors);
}

}  // namespace corvix::app::services::pactwise
