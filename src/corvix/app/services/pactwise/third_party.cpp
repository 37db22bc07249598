// The technical contract of a verified Pricewell or SellerSprite product, and
// the declared response shape against the redacted structure evidence.
#include "corvix/support/text.h"
#include "validators.h"

namespace corvix::app::services::pactwise {

// Checks the declared response_shape, then compares the evidence with it and collects the observed
// field names. A missing evidence object or an empty observed_fields list returns an empty set, so
// the caller then reports every mapped source_field as unobserved.
std::set<std::string> _validate_third_party_shape(const Json& product, const Json& technical_contract,
                                                  const std::string& location, const std::string& source,
                                                  Errors& errors) {
  // The fallback has static storage so that the pointers below stay valid after any branch.
  static const Json kMissing = nullptr;
  const std::string contract_location = location + ".technical_contract";
  const std::string evidence_location = location + ".verification.shape_evidence";

  // Without a usable shape the contract's path and type count as missing,
  // which the evidence then matches only where it lacks them too.
  const Json* records_path = &kMissing;
  const Json* record_type = &kMissing;
  const Json& shape = member_of(technical_contract, "response_shape");
  if (!shape.is_object()) {
    _add_error(errors, contract_location + ".response_shape", "第三方合同必须声明响应结构");
  } else {
    records_path = &member_of(shape, "records_path");
    record_type = &member_of(shape, "record_type");
    if (!_is_non_empty_text(*records_path))
      _add_error(errors, contract_location + ".response_shape.records_path", "必须提供精确记录路径");
    // The JSON overload of is_member is used here, so a record_type that is not a text, such as 1,
    // is never accepted.
    if (!is_member(ALLOWED_RECORD_TYPES, *record_type))
      _add_error(errors, contract_location + ".response_shape.record_type", "记录类型必须为 object 或 array");
    // Only seller_sprite shapes must name a columns_path; other sources may omit it.
    if (source == "seller_sprite" && !_is_non_empty_text(member_of(shape, "columns_path")))
      _add_error(errors, contract_location + ".response_shape.columns_path",
                 "SellerSprite columns + rows 合同必须提供 columns_path");
  }

  std::set<std::string> observed;
  const Json& evidence = member_of(member_of(product, "verification"), "shape_evidence");
  if (!evidence.is_object()) {
    _add_error(errors, evidence_location, "已验证第三方合同必须提供脱敏结构证据");
    return observed;
  }
  // The comparison is exact and type-sensitive, with no trimming: "data.items" and "data.items "
  // differ. When the shape is unusable, records_path is null, so a missing or null evidence member
  // still matches it.
  if (!json_values_equal(member_of(evidence, "records_path"), *records_path))
    _add_error(errors, evidence_location + ".records_path", "结构证据记录路径必须与技术合同一致");
  if (!json_values_equal(member_of(evidence, "record_type"), *record_type))
    _add_error(errors, evidence_location + ".record_type", "结构证据记录类型必须与技术合同一致");

  const Json& fields = member_of(evidence, "observed_fields");
  if (!is_non_empty_array(fields)) {
    _add_error(errors, evidence_location + ".observed_fields", "结构证据必须记录已观察字段名");
    return observed;
  }
  for (const Json& name : fields) {
    // Names are stored trimmed, and repeated names collapse into one member of the set.
    if (_is_non_empty_text(name)) observed.insert(support::trim(name.get_ref<const std::string&>()));
    else _add_error(errors, evidence_location + ".observed_fields", "已观察字段名必须是非空字符串");
  }
  return observed;
}

// Checks run in this order: exact values, result format, shape and evidence, fields, roles, each
// field, then projection policy. Entries therefore appear in that order.
void _validate_third_party_technical_contract(const Json& product, const Json& technical_contract,
                                              const std::string& location, const std::string& source,
                                              Errors& errors) {
  const std::string contract_location = location + ".technical_contract";
  for (const char* key : {"scenario", "site"})
    if (!_is_non_empty_text(member_of(technical_contract, key)))
      _add_error(errors, contract_location + "." + key, "第三方合同必须提供精确值");
  if (!is_text(member_of(technical_contract, "result_format"), "json"))
    _add_error(errors, contract_location + ".result_format", "第三方合同必须使用 json 结果");

  const std::set<std::string> observed = _validate_third_party_shape(product, technical_contract, location, source, errors);

  // An unusable `fields` is replaced by an empty object so that the roles are still checked. Each
  // declared role then also gets a missing-mapping entry: roles ["price"] and no fields give
  // entries at ".fields" and ".fields.price". Marlo contracts instead stop at this point.
  static const Json kNoFields = Json::object();
  const Json* fields = &member_of(technical_contract, "fields");
  if (!is_non_empty_object(*fields)) {
    _add_error(errors, contract_location + ".fields", "第三方合同必须提供字段映射");
    fields = &kNoFields;
  }
  check_required_business_roles(technical_contract, *fields, contract_location,
                                "第三方合同必须声明用户要求的业务角色", errors);

  for (auto it = fields->begin(); it != fields->end(); ++it) {
    // Made only for an entry: most fields have none.
    auto field_location = [&] { return contract_location + ".fields." + it.key(); };
    const Json& field = it.value();
    if (!field.is_object()) {
      _add_error(errors, field_location(), "字段合同必须是对象");
      continue;
    }
    for (const char* key : {"source_field", "source_path", "result_field"})
      if (!_is_non_empty_text(member_of(field, key)))
        _add_error(errors, field_location() + "." + key, "必须提供精确第三方字段映射");
    // data_type must be a text listed in ALLOWED_FIELD_TYPES; a missing or non-text value fails.
    if (!is_member(ALLOWED_FIELD_TYPES, member_of(field, "data_type")))
      _add_error(errors, field_location() + ".data_type", "字段类型不受支持");
    const Json& source_field = member_of(field, "source_field");
    // The check runs only for a non-empty text source_field, so an empty one gets just the mapping
    // entry above. Both sides are trimmed, so " asin " matches an observed "asin".
    if (_is_non_empty_text(source_field) && !observed.contains(support::trim(source_field.get_ref<const std::string&>())))
      _add_error(errors, field_location() + ".source_field", "字段未出现在 shape_evidence.observed_fields");
  }

  const Json& policy = member_of(technical_contract, "projection_policy");
  if (!policy.is_object()) {
    _add_error(errors, contract_location + ".projection_policy", "第三方合同必须声明投影校验策略");
    return;
  }
  const Json& validate_first = member_of(policy, "validate_before_snapshot");
  // Only a boolean true passes; "true", 1 and a missing member all fail.
  if (!(validate_first.is_boolean() && validate_first.get<bool>()))
    _add_error(errors, contract_location + ".projection_policy.validate_before_snapshot", "保存快照前必须校验投影");
  // The text must match exactly; any other policy text, or a non-text value, is reported.
  if (!is_text(member_of(policy, "on_schema_mismatch"), "degraded_preserve_snapshot"))
    _add_error(errors, contract_location + ".projection_policy.on_schema_mismatch",
               "结构漂移必须降级并保留最后有效快照");
}

}  // namespace corvix::app::services::pactwise
