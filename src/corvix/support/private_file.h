// Reading a file that holds a credential of the user who runs the process,
// such as a login session: its content decides whose account a request
// acts for, so it is believed only when nobody else could have put it
// there or may read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "corvix/support/log.h"
#include "corvix/support/regular_file.h"

namespace corvix::support {

struct ReadPrivateFileOptions {
  // With kFollow the rule applies to the file a final link names.
  RegularFile::FinalLink final_link = RegularFile::FinalLink::kFollow;
  // A larger file is refused (EFBIG).
  std::uint64_t max_size = 1024 * 1024;
  // What the file is, for the warning ("会话文件").
  std::string description = "文件";
};

// The content of the file at `path` when it is a regular file owned by the
// process's effective user that neither its group nor others may read or
// write (mode & 066 == 0), as seen through the opened descriptor. nullopt
// when nothing is there; nullopt and one warning on `logger` when something
// is there that fails the rule (not a regular file, another owner, a mode
// open to others). Throws std::system_error when a file that passes cannot
// be read or is larger than `max_size` (EFBIG).
std::optional<std::string> read_private_file(const std::filesystem::path& path, const Logger& logger,
                                             const ReadPrivateFileOptions& options = {});

}  // namespace corvix::support
