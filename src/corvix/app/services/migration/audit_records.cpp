// What the audit derives from the file list: candidate groups and the
// fingerprint.
#include "corvix/app/services/migration.h"
#include "corvix/support/sha256.h"

namespace corvix::app::services::migration {

Json MigrationService::_candidate_groups(const std::vector<FileRecord>& files) {
  Json groups = Json::object();
  for (const char* name : {"navigation", "route", "page", "api", "test", "config"}) groups[name] = Json::array();
  for (const FileRecord& file : files) {
    auto it = groups.find(file.category);
    if (it != groups.end()) it->push_back(file.path);
  }
  return groups;
}

std::string MigrationService::_fingerprint(const std::vector<FileRecord>& files) {
  support::Sha256 digest;
  bool first = true;
  for (const FileRecord& file : files) {
    if (!first) digest.update("\n");
    first = false;
    // Over the name's bytes on disk: two legacy names that read alike once
    // replaced still give different fingerprints.
    digest.update(file.raw_path.empty() ? file.path : file.raw_path);
    digest.update("|" + std::to_string(file.size) + "|" + std::to_string(file.mtime_ns));
  }
  return digest.hex_digest();
}

}  // namespace corvix::app::services::migration
