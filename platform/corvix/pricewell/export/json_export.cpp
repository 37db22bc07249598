/*
 * Writes a response to the absolute form of the requested path and returns a JSON record for it.
 * The options' scenario and site go unused.
 */
#include "corvix/pricewell/export.h"
#include "export_result.h"
#include "corvix/support/json_file.h"

namespace corvix::pricewell::exports {

PricewellExportResult export_response_to_json(const Json& response, const JsonExportOptions& options) {
  const std::filesystem::path path = std::filesystem::absolute(options.output_path);
  support::write_json_file(path, response, support::FileAccess::ordinary);
  return export_result_for(path, "json", domain::JSON_MIME_TYPE);
}

}  // namespace corvix::pricewell::exports
