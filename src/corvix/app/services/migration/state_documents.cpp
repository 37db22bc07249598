/*
 * Builds the first state documents of a new task. Each one starts from the same envelope of schema
 * version and migration id, then adds its own starting members: empty lists, an empty shell, or
 * the first phase and timestamps.
 */
#include "corvix/app/services/migration/state_documents.h"

#include <algorithm>
#include <vector>

#include "corvix/app/services/migration.h"

namespace corvix::app::services::migration {
namespace {

// Every document carries MIGRATION_SCHEMA_VERSION, and loading later requires the matrix and
// blueprint to carry the same version as migration.json.
Json envelope(const std::string& migration_id) {
  Json out = Json::object();
  out["schema_version"] = MIGRATION_SCHEMA_VERSION;
  out["migration_id"] = migration_id;
  return out;
}

}  // namespace

Json current_pointer_document(const std::string& migration_id) { return envelope(migration_id); }

Json new_task_document(const std::string& migration_id, const std::string& source_root,
                       const std::string& target_root, const std::string& now) {
  Json out = envelope(migration_id);
  out["source_root"] = source_root;
  out["target_root"] = target_root;
  // The first entry of PHASES is the starting phase; a loaded task is accepted only with a phase
  // from that list.
  out["phase"] = PHASES.front();
  out["created_at"] = now;
  out["updated_at"] = now;
  return out;
}

Json empty_coverage_matrix(const std::string& migration_id) {
  Json out = envelope(migration_id);
  std::vector<std::string> statuses(MIGRATION_STATUSES.begin(), MIGRATION_STATUSES.end());
  std::sort(statuses.begin(), statuses.end());  // byte order of UTF-8 is code-point order
  out["statuses"] = statuses;
  out["items"] = Json::array();
  return out;
}

Json empty_ui_blueprint(const std::string& migration_id) {
  Json out = envelope(migration_id);
  out["shell"] = Json::object();
  out["navigation"] = Json::array();
  out["pages"] = Json::array();
  return out;
}

}  // namespace corvix::app::services::migration
