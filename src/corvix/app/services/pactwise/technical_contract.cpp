// The technical contract of a verified product: the schema gate for
// third-party sources, and the Marlo platform's own contract.
#include "validators.h"

namespace corvix::app::services::pactwise {

// Each role must be a non-empty text and, spelled exactly as given, a key of `fields`; a bad role
// gets its own entry without ending the loop. A `fields` that is not an object makes every role a
// missing mapping. For example, roles ["revenue"] with fields {"Revenue": …} gives an entry at
// ".fields.revenue", because the look-up is case-sensitive.
void check_required_business_roles(const Json& contract, const Json& fields, const std::string& contract_location,
                                   std::string_view missing_roles_message, Errors& errors) {
  const Json& roles = member_of(contract, "required_business_roles");
  // Locations are made only for an entry: most products have none.
  auto roles_location = [&] { return contract_location + ".required_business_roles"; };
  if (!is_non_empty_array(roles)) {
    _add_error(errors, roles_location(), missing_roles_message);
    return;
  }
  for (const Json& role : roles) {
    if (!_is_non_empty_text(role)) {
      _add_error(errors, roles_location(), "业务角色必须是非空字符串");
      continue;
    }
    // The name is used untrimmed, so " revenue" passes the text check but still fails to find a
    // key "revenue".
    const std::string& name = role.get_ref<const std::string&>();
    if (!fields.is_object() || fields.find(name) == fields.end())
      _add_error(errors, contract_location + ".fields." + name, "缺少用户要求的业务角色字段映射");
  }
}

namespace {

// The exact values are checked first. A missing or empty `fields` then ends the check, so in that
// case the business roles are never examined.
void validate_marlo_contract(const Json& contract, const std::string& contract_location, Errors& errors) {
  for (const char* key : {"dataset_alias", "table_id"})
    if (!_is_non_empty_text(member_of(contract, key)))
      _add_error(errors, contract_location + "." + key, "Marlo 合同必须提供精确值");

  const Json& fields = member_of(contract, "fields");
  if (!is_non_empty_object(fields)) {
    _add_error(errors, contract_location + ".fields", "Marlo 合同必须提供字段映射");
    return;
  }
  // Roles are checked before the per-field loop, so their entries come ahead of any field entries.
  check_required_business_roles(contract, fields, contract_location, "Marlo 合同必须声明用户要求的业务角色",
                                errors);

  // Each field needs a non-empty text `field_name`, `role` and `result_alias`. A field that is not
  // an object gets one entry, and those three checks are skipped for it.
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    auto field_location = [&] { return contract_location + ".fields." + it.key(); };
    const Json& field = it.value();
    if (!field.is_object()) {
      _add_error(errors, field_location(), "字段合同必须是对象");
      continue;
    }
    if (!_is_non_empty_text(member_of(field, "field_name")))
      _add_error(errors, field_location() + ".field_name", "必须提供精确 field_name");
    if (!_is_non_empty_text(member_of(field, "role"))) _add_error(errors, field_location() + ".role", "必须提供字段角色");
    if (!_is_non_empty_text(member_of(field, "result_alias")))
      _add_error(errors, field_location() + ".result_alias", "必须提供稳定结果别名");
  }
}

}  // namespace

// Only verified products are checked. A third-party source under another schema version gets one
// entry at the document-level "schema_version" location, not under the product, and no contract
// checks; so each such product adds its own copy of that entry.
void _validate_technical_contract(const Json& product, const std::string& location, const std::string& status,
                                  const std::string& source, const std::string& schema_version, Errors& errors) {
  if (status != "verified") return;
  const bool third_party = is_member(THIRD_PARTY_SOURCES, std::string_view(source));
  if (third_party && schema_version != SCHEMA_VERSION) {
    _add_error(errors, "schema_version", "已验证第三方数据合同必须升级为 1.1");
    return;
  }
  const Json& contract = member_of(product, "technical_contract");
  const std::string contract_location = location + ".technical_contract";
  if (!is_non_empty_object(contract)) {
    _add_error(errors, contract_location, "verified 必须包含技术合同");
    return;
  }
  // Third-party contracts are checked separately. Of the other sources only "marlo" has rules, so
  // any other source passes with any non-empty contract object.
  if (third_party) {
    _validate_third_party_technical_contract(product, contract, location, source, errors);
    return;
  }
  if (source == "marlo") validate_marlo_contract(contract, contract_location, errors);
}

}  // namespace corvix::app::services::pactwise
