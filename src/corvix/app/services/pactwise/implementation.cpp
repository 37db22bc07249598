// Proof that a verified real-data product's data layer is implemented: the
// implementation status, and in delivery mode the artifact files inside the
// project (checked by ProjectFiles), with the frontend files free of
// placeholder texts.
#include "corvix/support/text.h"
#include "validators.h"

namespace corvix::app::services::pactwise {

std::vector<std::string> _artifact_paths(const Json& artifacts, std::string_view group, const std::string& location,
                                         Errors& errors) {
  std::vector<std::string> paths;
  // Made only for an entry: most groups have none.
  auto group_location = [&] { return location + ".implementation_artifacts." + std::string(group); };
  const Json& entries = member_of(artifacts, group);
  if (!is_non_empty_array(entries)) {
    _add_error(errors, group_location(), "交付实现必须提供至少一个项目内工件");
    return paths;
  }
  std::size_t j = 0;
  for (const Json& entry : entries) {
    if (_is_non_empty_text(entry)) paths.push_back(support::trim(entry.get_ref<const std::string&>()));
    else _add_error(errors, group_location() + "[" + std::to_string(j) + "]", "工件路径必须是非空字符串");
    ++j;
  }
  return paths;
}

void _validate_implementation(const Json& product, const std::string& location, const std::string& mode,
                              ProjectFiles& files, Errors& errors) {
  const std::string status = normalized_lower(member_of(product, "implementation_status"));
  if (!is_member(ALLOWED_IMPLEMENTATION_STATUSES, std::string_view(status))) {
    _add_error(errors, location + ".implementation_status", "必须提供有效的数据层实现状态");
    return;
  }
  if (mode != "delivery") return;
  if (status != "verified") {
    _add_error(errors, location + ".implementation_status", "交付时数据层实现状态必须为 verified");
    return;
  }
  const Json& artifacts = member_of(product, "implementation_artifacts");
  if (!artifacts.is_object()) {
    _add_error(errors, location + ".implementation_artifacts", "交付时必须提供数据层实现工件");
    return;
  }

  std::array<std::vector<std::string>, REQUIRED_IMPLEMENTATION_ARTIFACTS.size()> groups;
  for (std::size_t g = 0; g < groups.size(); ++g)
    groups[g] = _artifact_paths(artifacts, REQUIRED_IMPLEMENTATION_ARTIFACTS[g], location, errors);

  if (!files.has_root()) {
    _add_error(errors, location, "delivery 校验必须提供项目根目录");
    return;
  }

  for (std::size_t g = 0; g < groups.size(); ++g)
    for (std::size_t k = 0; k < groups[g].size(); ++k) files.check_artifact(location, g, k, groups[g][k], errors);
}

}  // namespace corvix::app::services::pactwise
