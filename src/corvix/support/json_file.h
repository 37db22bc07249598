// Writing a JSON value as a file: the pretty layout of json_text.h (no final
// line feed), replaced whole through atomic_file.h, so that a reader sees the
// old document or the new one, never a part. The text goes to the file in
// pieces as it is made, so a large value costs no second copy as text.
#pragma once

#include <filesystem>

#include "corvix/support/atomic_file.h"
#include "corvix/support/json.h"

namespace corvix::support {

// True when the value holds, at any depth, a floating-point number that is
// NaN or infinite: JSON has no text for it. Walks without recursion.
bool json_has_non_finite_number(const Json& value);

// Creates the parent directory (with its parents) when missing and replaces
// `path` by the pretty text of `value`. Throws std::invalid_argument before
// anything is created or touched when the value holds a non-finite number,
// and std::system_error when the file cannot be written (the destination is
// then left as it was). `access` as for write_file_atomically.
void write_json_file(const std::filesystem::path& path, const Json& value,
                     FileAccess access = FileAccess::owner_only);

}  // namespace corvix::support
