// What the audit derives from the file list: candidate groups and the
// fingerprint.
#include <cerrno>
#include <system_error>

#include "corvix/app/services/migration.h"
#include "corvix/support/sha256.h"
#include "corvix/support/text.h"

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
    if (!support::is_valid_utf8(file.path))
      throw std::system_error(EILSEQ, std::generic_category(), "file name is not valid UTF-8: " + file.path);
    if (!first) digest.update("\n");
    first = false;
    digest.update(file.path);
    digest.update("|" + std::to_string(file.size) + "|" + std::to_string(file.mtime_ns));
  }
  return digest.hex_digest();
}

}  // namespace corvix::app::services::migration
