// Replacing a file whole, so that a reader sees either the old content or the
// new, never a part.
//
// The text goes to a fresh temporary file beside the destination, named
// ".<name>.<random>.tmp", created exclusively (never an existing file) with
// read and write permission for the owner only, and is then renamed over the
// destination in one step. The destination therefore ends with mode 0600,
// whatever it had before. Nothing is forced to the disk.
//
// On any failure the temporary file is removed again and the destination is
// left as it was; the error is a std::system_error carrying errno.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace corvix::support {

// Creates the parent directory of `path` (with its parents) when missing,
// then replaces `path` by `content` as described above.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The same through a temporary file of a fixed name beside `path`
// (`temporary_name`, a bare file name) for formats that name it. It is still
// created exclusively and never through a symbolic link: an entry of that
// name left behind by an earlier writer that was killed is removed first (a
// link itself, never its target).
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::string_view temporary_name);
// The same for content that a library writes to a file by name: creates the
// parent directory and the temporary file as above, calls `write` with the
// temporary's path (the file exists, empty, mode 0600; `write` may replace
// or truncate it), and renames it over `path` when `write` returns. When
// `write` throws, the temporary is removed, `path` is left as it was and the
// exception goes on.
void replace_file_atomically(const std::filesystem::path& path,
                             const std::function<void(const std::filesystem::path& temporary)>& write);

}  // namespace corvix::support
