// Replacing a file whole, so that a reader sees either the old content or the
// new, never a part.
//
// The text goes to a fresh temporary file beside the destination, named
// ".<name>.<random>.tmp" (a long name cut so that it fits a file name),
// created exclusively (never an existing file), and
// is then renamed over the destination in one step. The destination ends with
// the mode its FileAccess asks for, whatever it had before. Nothing is forced
// to the disk.
//
// On any failure the temporary file is removed again and the destination is
// left as it was; the error is a std::system_error carrying errno.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvix::support {

// Who may read a file that is written.
enum class FileAccess {
  // What a plain write makes: mode 0666 less the umask. For files that hold
  // no secret (job files, exports, state other users' tools read).
  ordinary,
  // Read and write for the owner only (0600), whatever the umask: for files
  // that hold a secret (a session, keys, another user's counters).
  owner_only,
};

// Creates the parent directory of `path` (with its parents) when missing,
// then replaces `path` by `content` as described above.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           FileAccess access = FileAccess::owner_only);

// The same through a temporary file of a fixed name beside `path`
// (`temporary_name`, a bare file name) for formats that name it. It is still
// created exclusively and never through a symbolic link: an entry of that
// name left behind by an earlier writer that was killed is removed first (a
// link itself, never its target).
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::string_view temporary_name, FileAccess access = FileAccess::owner_only);

// The same for content written in pieces: creates the parent directory and
// a temporary file of a random name, as the first form does, calls `write`
// with the temporary's descriptor (open for writing, the file empty, with the mode of `access`;
// `write` must not close it), and renames the file over `path` when `write`
// returns. The file is never opened again by its name, which someone able
// to write the directory could have put something else under meanwhile.
// When `write` throws, the temporary is removed, `path` is left as it was
// and the exception goes on.
void replace_file_through_descriptor(const std::filesystem::path& path, const std::function<void(int fd)>& write,
                                     FileAccess access = FileAccess::owner_only);

// Eight characters from [a-z0-9], fresh each call: the part of a temporary
// file's or directory's name that another process cannot guess.
std::string random_name_part();

}  // namespace corvix::support
