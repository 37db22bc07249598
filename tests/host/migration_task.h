// A migration task written straight into a target project, for commands
// that work on an existing task.
#pragma once

#include <filesystem>
#include <string>

#include "testing/fixtures.h"

namespace corvix::testing {

// The three task files of Schema v2 task "task-1" (empty matrix and
// blueprint) for the old project `source`, in `phase`, and current.json
// naming it.
inline void write_migration_task(const std::filesystem::path& target, const std::filesystem::path& source,
                                 const std::string& phase) {
  const std::string envelope = R"({"schema_version": 2, "migration_id": "task-1")";
  const std::filesystem::path root = target / ".corvix/migration/task-1";
  write_file(root / "migration.json", envelope + R"(, "source_root": ")" + source.string() +
                                          R"(", "target_root": ")" + target.string() + R"(", "phase": ")" + phase +
                                          R"(", "created_at": "t", "updated_at": "t"})");
  write_file(root / "coverage-matrix.json", envelope + R"(, "statuses": [], "items": []})");
  write_file(root / "ui-blueprint.json", envelope + R"(, "shell": {}, "navigation": [], "pages": []})");
  write_file(target / ".corvix/migration/current.json", envelope + "}");
}

}  // namespace corvix::testing
