/*
 * Reads a credential file only after checking, on the descriptor RegularFile opened, that it is
 * regular, owned by the effective user and closed to group and others. Each failed check logs one
 * warning and yields nullopt.
 */
#include "corvix/support/private_file.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvix::support {

std::optional<std::string> read_private_file(const std::filesystem::path& path, const Logger& logger,
                                             const ReadPrivateFileOptions& options) {
  RegularFile file = RegularFile::open(path, options.final_link);
  const std::string name = options.description + " " + path.string();
  if (file.status() == RegularFile::Status::kNotRegular) {
    const int error = file.error().value();
    // Absence, including a parent that is not a directory, is silent.
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    logger.warning("%s 不是普通文件，已忽略", name);
    return std::nullopt;
  }
  if (file.status() == RegularFile::Status::kUnreadable) {
    logger.warning("%s 无法读取，已忽略", name);
    return std::nullopt;
  }
  // Whoever owns the file, or may write it, chooses what it says.
  if (file.owner() != static_cast<unsigned>(::geteuid())) {
    logger.warning("%s 不属于当前用户，已忽略", name);
    return std::nullopt;
  }
  // 066 masks the group and other read and write bits: 0600 and 0700 pass, while 0640 and 0604 are
  // refused.
  if ((file.permissions() & 066) != 0) {
    logger.warning("%s 的权限过宽（应为 0600），已忽略", name);
    return std::nullopt;
  }
  if (file.size() > options.max_size) throw std::system_error(EFBIG, std::generic_category(), name);
  std::string content;
  content.reserve(static_cast<std::size_t>(file.size()));
  char buffer[4096];
  std::error_code error;
  // The limit is checked again while reading, because the file may grow after its size was taken.
  while (const std::size_t n = file.read_some(buffer, sizeof buffer, error)) {
    content.append(buffer, n);
    if (content.size() > options.max_size) throw std::system_error(EFBIG, std::generic_category(), name);
  }
  if (error) throw std::system_error(error, name);
  return content;
}

}  // namespace corvix::support
