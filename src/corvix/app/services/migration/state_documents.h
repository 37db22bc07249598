// The state files of a new task, as task creation writes them.
#pragma once

#include "corvix/support/json.h"
#include <string>

namespace corvix::app::services::migration {

using Json = ::corvix::support::Json;

// current.json: {"schema_version", "migration_id"}.
Json current_pointer_document(const std::string& migration_id);

// migration.json in phase "audit", created_at and updated_at both `now`.
Json new_task_document(const std::string& migration_id, const std::string& source_root,
                       const std::string& target_root, const std::string& now);

// coverage-matrix.json: the allowed statuses by code point, no items.
Json empty_coverage_matrix(const std::string& migration_id);

// ui-blueprint.json: an empty shell, no navigation, no pages.
Json empty_ui_blueprint(const std::string& migration_id);

}  // namespace corvix::app::services::migration
