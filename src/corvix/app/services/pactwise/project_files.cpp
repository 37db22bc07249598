// The artifact checks of one validation, made together on a few threads and
// reported where each check was met.
#include <unordered_map>

#include "corvix/support/path_resolution.h"
#include "corvix/support/work_pool.h"
#include "validators.h"

namespace corvix::app::services::pactwise {
namespace {

namespace fs = std::filesystem;

// Resolution is a chain of status calls and reading is a few system calls
// per file: a few threads keep the kernel busy. Small documents are checked
// on the caller's thread alone.
constexpr std::size_t kThreads = 4;
constexpr std::size_t kPathsPerThread = 32;
constexpr std::size_t kFilesPerThread = 8;

constexpr std::size_t kFrontendGroup = 3;
static_assert(REQUIRED_IMPLEMENTATION_ARTIFACTS[kFrontendGroup] == "frontend_consumer");

// What the file system says about one artifact path.
struct PathAnswer {
  enum class Kind { kNotAFile, kOutside, kFile } kind = Kind::kNotAFile;
  fs::path resolved;  // for kFile
};

// Resolved from the resolved root with links followed before any "..", the
// way the file will be opened: "linkdir/../api.py" is judged where it
// really leads.
PathAnswer answer_for(support::PathResolver& resolver, const std::optional<fs::path>& root,
                      const std::string& relative_path) {
  PathAnswer answer;
  // A NUL would cut the path short at the first system call and make it
  // name another file; such a path names no file at all. When the root
  // itself could not be examined, no artifact is a file.
  if (!root || relative_path.find('\0') != std::string::npos) return answer;
  std::error_code error;
  std::optional<fs::path> resolved = resolver.resolve_below(*root, fs::path(relative_path), error);
  if (!resolved) return answer;
  if (!support::path_is_within(*resolved, *root)) {
    answer.kind = PathAnswer::Kind::kOutside;
    return answer;
  }
  // The walk has already examined the final entry; a regular file that may
  // not be read still exists (the frontend read reports it).
  if (resolver.kind_of(*resolved) != support::PathResolver::Kind::kRegular) return answer;
  answer.kind = PathAnswer::Kind::kFile;
  answer.resolved = std::move(*resolved);
  return answer;
}

}  // namespace

void ProjectFiles::check_artifact(const std::string& location, std::size_t group, std::size_t k,
                                  const std::string& relative_path, const Errors& errors) {
  const bool same_product = !products_.empty() && products_.back().error_position == errors.size() &&
                            std::string_view(locations_).substr(products_.back().location_offset,
                                                                 products_.back().location_size) == location;
  if (!same_product) {
    products_.push_back({.error_position = errors.size(),
                         .location_offset = locations_.size(),
                         .location_size = location.size(),
                         .first_check = checks_.size()});
    locations_ += location;
  }
  auto [it, added] = path_ids_.try_emplace(relative_path, static_cast<std::uint32_t>(paths_.size()));
  if (added) {
    paths_.push_back(relative_path);
    read_as_frontend_.push_back(false);
  }
  if (group == kFrontendGroup) read_as_frontend_[it->second] = true;
  checks_.push_back({.path = it->second, .k = static_cast<std::uint32_t>(k), .group = static_cast<std::uint8_t>(group)});
  ++products_.back().check_count;
}

void ProjectFiles::settle(Errors& errors) {
  if (checks_.empty()) return;

  std::optional<fs::path> root;
  if (!support::path_has_nul(*given_)) {
    support::PathResolver resolver;
    std::error_code error;
    root = resolver.resolve(support::expand_user(*given_), error);
  }

  // Each thread resolves neighbouring paths with a resolver of its own, so
  // what one examination learns serves the paths after it.
  std::vector<PathAnswer> answers(paths_.size());
  support::parallel_slices(paths_.size(), support::worker_count(kThreads), kPathsPerThread,
                           [&](std::size_t, std::size_t begin, std::size_t end) {
                             support::PathResolver resolver;
                             for (std::size_t i = begin; i < end; ++i) answers[i] = answer_for(resolver, root, paths_[i]);
                           });

  // Each frontend file is read once, however many paths name it.
  std::unordered_map<std::string, std::size_t> scan_of_file;
  std::vector<const fs::path*> files_to_read;
  std::vector<std::size_t> scan_of_path(paths_.size(), 0);
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (!read_as_frontend_[i] || answers[i].kind != PathAnswer::Kind::kFile) continue;
    auto [it, added] = scan_of_file.try_emplace(answers[i].resolved.native(), files_to_read.size());
    if (added) files_to_read.push_back(&answers[i].resolved);
    scan_of_path[i] = it->second;
  }
  std::vector<FrontendScan> scans(files_to_read.size());
  support::parallel_slices(files_to_read.size(), support::worker_count(kThreads), kFilesPerThread,
                           [&](std::size_t, std::size_t begin, std::size_t end) {
                             for (std::size_t i = begin; i < end; ++i) scans[i] = scan_frontend_file(*files_to_read[i]);
                           });

  Errors merged;
  merged.reserve(errors.size());
  std::size_t next = 0;
  for (const Product& product : products_) {
    while (next < product.error_position) merged.push_back(std::move(errors[next++]));
    const std::string_view location = std::string_view(locations_).substr(product.location_offset, product.location_size);
    for (std::size_t c = product.first_check; c < product.first_check + product.check_count; ++c) {
      const Check& check = checks_[c];
      const std::string& relative_path = paths_[check.path];
      const PathAnswer& answer = answers[check.path];
      // Made only for an entry: most checks have none.
      auto where = [&] {
        return std::string(location) + ".implementation_artifacts." +
               std::string(REQUIRED_IMPLEMENTATION_ARTIFACTS[check.group]) + "[" + std::to_string(check.k) + "]";
      };
      if (answer.kind == PathAnswer::Kind::kNotAFile) {
        _add_error(merged, where(), "项目工件不存在：" + relative_path);
        continue;
      }
      if (answer.kind == PathAnswer::Kind::kOutside) {
        _add_error(merged, where(), "工件路径不得越出项目根目录");
        continue;
      }
      if (check.group != kFrontendGroup) continue;
      const FrontendScan& scan = scans[scan_of_path[check.path]];
      if (scan.failure) {
        _add_error(merged, where(), "前端工件无法读取：" + *scan.failure);
        continue;
      }
      for (std::size_t m = 0; m < FRONTEND_PLACEHOLDER_MARKERS.size(); ++m)
        if (scan.found[m])
          _add_error(merged, where(), "前端仍包含未交付占位文本：" + std::string(FRONTEND_PLACEHOLDER_MARKERS[m]));
    }
  }
  while (next < errors.size()) merged.push_back(std::move(errors[next++]));
  errors = std::move(merged);
}

}  // namespace corvix::app::services::pactwise
