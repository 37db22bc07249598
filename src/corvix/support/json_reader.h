// Reading JSON documents and state files written by people, agents or
// earlier versions of this system.
//
// The reader is strict where a lenient one would hide a broken file: a
// byte-order mark, bytes that are not UTF-8, trailing text and nesting deeper
// than kMaxJsonDepth are all refused with a JsonReadError that says which.
// Object members keep the file's order; of repeated keys the last value wins,
// at the place of the first.
#pragma once

#include <filesystem>
#include "corvix/support/json.h"
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvix::support {

// Deepest nesting of arrays and objects a document may have.
inline constexpr int kMaxJsonDepth = 1000;

class JsonReadError : public std::runtime_error {
 public:
  enum class Kind { kByteOrderMark, kInvalidUtf8, kTooDeep, kSyntax };
  JsonReadError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Parses `text` as one JSON value. Throws JsonReadError.
Json parse_json_text(std::string_view text, int max_depth = kMaxJsonDepth);

// Checks that parse_json_text() would read `text`, with the same errors,
// without building the value: one pass that allocates nothing per value.
// Returns the type the value would have. Throws JsonReadError.
Json::value_t check_json_text(std::string_view text, int max_depth = kMaxJsonDepth);

// Reads the whole file and parses it. Throws std::system_error (with the
// file system's error code, ENOENT for a missing file, EISDIR for a
// directory, EINVAL for a FIFO or a device, EFBIG past the size bound) when
// it cannot be read, and JsonReadError when it does not parse.
Json read_json_file(const std::filesystem::path& path, int max_depth = kMaxJsonDepth);

// Reads a whole regular file as bytes, a final link followed: the defaults
// of read_regular_file() in regular_file.h. Throws std::system_error.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace corvix::support
