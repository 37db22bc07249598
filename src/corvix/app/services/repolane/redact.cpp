/*
 * Redacts credentials in git output text by delegating to the shared support redactor.
 */
#include "corvix/app/services/repolane.h"
#include "corvix/support/redact.h"

namespace corvix::app::services::repolane {

std::string _redact(std::string_view text) { return support::redact_credentials(text); }

}  // namespace corvix::app::services::repolane
