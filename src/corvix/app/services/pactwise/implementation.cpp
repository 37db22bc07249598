// Proof that a verified real-data product's data layer is implemented: the
// implementation status, and in delivery mode the artifact files inside the
// project, with the frontend files free of placeholder texts.
#include "corvix/support/path_resolution.h"
#include "corvix/support/text.h"
#include "validators.h"

namespace corvix::app::services::pactwise {
namespace {

namespace fs = std::filesystem;

void add_not_a_file(Errors& errors, const std::string& location, const std::string& relative_path) {
  _add_error(errors, location, "项目工件不存在：" + relative_path);
}

}  // namespace

const std::optional<fs::path>& ProjectFiles::root() {
  if (!resolved_) {
    resolved_ = true;
    if (given_ && !support::path_has_nul(*given_)) {
      std::error_code error;
      root_ = resolver_.resolve(support::expand_user(*given_), error);
    }
  }
  return root_;
}

std::vector<std::string> _artifact_paths(const Json& artifacts, std::string_view group, const std::string& location,
                                         Errors& errors) {
  std::vector<std::string> paths;
  const std::string group_location = location + ".implementation_artifacts." + std::string(group);
  const Json& entries = member_of(artifacts, group);
  if (!is_non_empty_array(entries)) {
    _add_error(errors, group_location, "交付实现必须提供至少一个项目内工件");
    return paths;
  }
  std::size_t j = 0;
  for (const Json& entry : entries) {
    if (_is_non_empty_text(entry)) paths.push_back(support::trim(entry.get_ref<const std::string&>()));
    else _add_error(errors, group_location + "[" + std::to_string(j) + "]", "工件路径必须是非空字符串");
    ++j;
  }
  return paths;
}

std::optional<fs::path> _resolve_project_artifact(ProjectFiles& files, const std::string& relative_path,
                                                  const std::string& location, Errors& errors) {
  const std::optional<fs::path>& root = files.root();
  // A NUL would cut the path short at the first system call and make it
  // name another file; such a path names no file at all.
  if (!root || relative_path.find('\0') != std::string::npos) {
    add_not_a_file(errors, location, relative_path);
    return std::nullopt;
  }
  // Resolved from the resolved root with links followed before any "..",
  // the way the file will be opened: "linkdir/../api.py" is judged where
  // it really leads.
  std::error_code error;
  const std::optional<fs::path> resolved = files.resolver().resolve_below(*root, fs::path(relative_path), error);
  if (!resolved) {
    add_not_a_file(errors, location, relative_path);
    return std::nullopt;
  }
  if (!support::path_is_within(*resolved, *root)) {
    _add_error(errors, location, "工件路径不得越出项目根目录");
    return std::nullopt;
  }
  // The walk has already examined the final entry; a regular file that may
  // not be read still exists (the frontend read reports it).
  if (files.resolver().kind_of(*resolved) != support::PathResolver::Kind::kRegular) {
    add_not_a_file(errors, location, relative_path);
    return std::nullopt;
  }
  return resolved;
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

  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string_view group = REQUIRED_IMPLEMENTATION_ARTIFACTS[g];
    for (std::size_t k = 0; k < groups[g].size(); ++k) {
      const std::string& relative_path = groups[g][k];
      const std::string artifact_location =
          location + ".implementation_artifacts." + std::string(group) + "[" + std::to_string(k) + "]";
      const std::optional<fs::path> resolved = _resolve_project_artifact(files, relative_path, artifact_location, errors);
      if (!resolved || group != "frontend_consumer") continue;

      const FrontendScan scan = scan_frontend_file(*resolved);
      if (scan.failure) {
        _add_error(errors, artifact_location, "前端工件无法读取：" + *scan.failure);
        continue;
      }
      for (std::size_t m = 0; m < FRONTEND_PLACEHOLDER_MARKERS.size(); ++m)
        if (scan.found[m])
          _add_error(errors, artifact_location, "前端仍包含未交付占位文本：" + std::string(FRONTEND_PLACEHOLDER_MARKERS[m]));
    }
  }
}

}  // namespace corvix::app::services::pactwise
