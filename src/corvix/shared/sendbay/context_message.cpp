#include <system_error>

#include "corvix/shared/sendbay/internal.h"

namespace corvix::shared::sendbay {

std::string last_path_component(const std::filesystem::path& path) {
  if (path.has_filename()) return path.filename().string();
  return path.parent_path().filename().string();
}

std::string upload_context_message(const std::filesystem::path& file_path, const UploadContext& context) {
  // The size only describes the failure: not being able to read it must not
  // replace the upload error being built.
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(file_path, ec);
  if (ec) size = 0;
  return "文件上传失败：" + context.message + "；endpoint=" + context.endpoint + "，folder=" + context.folder +
         "，purpose=" + context.purpose + "，file=" + last_path_component(file_path) + "，size=" +
         std::to_string(size) + "，attempt=" + std::to_string(context.attempt) + "/" +
         std::to_string(context.max_attempts);
}

}  // namespace corvix::shared::sendbay
