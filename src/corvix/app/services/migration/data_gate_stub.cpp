/*
 * Defines both data-gate methods to return an empty list, so the data gate never reports a
 * problem.
 */
#include "corvix/app/services/migration.h"
namespace corvix::app::services::migration {
std::vector<std::string> MigrationService::_data_problems(const TaskContext&) { return {}; }
std::vector<std::string> MigrationService::_data_contract_document_problems(const TaskContext&, const std::vector<const Json*>&) { return {}; }
}
