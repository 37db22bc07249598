// The record both writers return for the file they wrote.
#pragma once

#include <filesystem>

#include "corvix/pricewell/domain/models.h"

namespace corvix::pricewell::exports {

inline domain::PricewellExportResult export_result_for(const std::filesystem::path& path, const char* format,
                                                       const char* mime_type) {
  domain::PricewellExportResult result;
  result.path = path.string();
  result.filename = path.filename().string();
  result.format = format;
  result.mime_type = mime_type;
  return result;
}

}  // namespace corvix::pricewell::exports
