/*
 * Builds the migration service from its options and turns a file record into a JSON object. When
 * no git runner is supplied, the service creates one whose queries time out after
 * kGitTimeoutSeconds.
 */
#include "corvix/app/services/migration.h"

namespace corvix::app::services::migration {
namespace {

// Each audit query gets this long before it counts as hung.
constexpr double kGitTimeoutSeconds = 15.0;

}  // namespace

// Only the git runner gets a default; the clock and leave_to_exit are kept exactly as passed.
MigrationService::MigrationService(MigrationServiceOptions options)
    : git_runner(options.git_runner ? std::move(options.git_runner)
                                    : std::make_shared<repolane::GitRunner>(
                                          repolane::GitRunnerOptions{.timeout = kGitTimeoutSeconds})),
      clock(std::move(options.clock)),
      lock_wait(options.lock_wait),
      leave_to_exit(std::move(options.leave_to_exit)) {}

MigrationService::~MigrationService() = default;

Json FileRecord::to_json() const {
  Json out = Json::object();
  out["path"] = path;
  out["size"] = size;
  out["mtime_ns"] = mtime_ns;
  out["category"] = category;
  return out;
}

}  // namespace corvix::app::services::migration
