#include "corvix/pricewell/export.h"
#include "corvix/support/json_file.h"

namespace corvix::pricewell::exports {

PricewellExportResult export_response_to_json(const Json& response, const JsonExportOptions& options) {
  const std::filesystem::path path = std::filesystem::absolute(options.output_path);
  support::write_json_file(path, response);

  PricewellExportResult result;
  result.path = path.string();
  result.filename = path.filename().string();
  result.format = "json";
  result.mime_type = domain::JSON_MIME_TYPE;
  return result;
}

}  // namespace corvix::pricewell::exports
