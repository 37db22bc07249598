/*
 * Reads a whole regular file into a string by calling read_regular_file with its final link
 * followed.
 */
#include "corvix/support/json_reader.h"

#include "corvix/support/regular_file.h"
#include "corvix/support/text.h"

namespace corvix::support {

std::string read_file_bytes(const std::filesystem::path& path) {
  return read_regular_file(path, {.final_link = RegularFile::FinalLink::kFollow});
}

}  // namespace corvix::support
