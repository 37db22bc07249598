// Opening a file named by outside input for reading, safely: a final symbolic
// link is not followed, opening never blocks (a FIFO or a device named as a
// file cannot hang the caller), and only a regular file is accepted, as seen
// through the opened descriptor rather than by a separate look-up.
//
// A RegularFile owns its descriptor; it can be moved but not copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvix::support {

// Which file an entry names, as the file system tells files apart.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what `path` itself names (a final symbolic link is not
// followed); nothing when the system cannot examine it (missing, refused).
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Deletes the entry at `path` when it still is the file `identity` names (a
// file that replaced it meanwhile stays); true when deleted. The check and
// the deletion are two steps: a replacement between them is not seen.
bool remove_if_same_file(const std::filesystem::path& path, const FileIdentity& identity);

class RegularFile {
 public:
  enum class Status {
    kOpen,         // a regular file, open for reading
    kUnreadable,   // a regular file the process may not open for reading
    kNotRegular,   // missing, a directory, a FIFO, a socket, a device, a
                   // final symbolic link, or a path the system refuses
  };

  // Never throws for anything the path names or holds. A path with a NUL
  // character is kNotRegular without any system call.
  static RegularFile open(const std::filesystem::path& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  Status status() const { return status_; }
  // Why the file is not kOpen (errno value); empty when it is.
  std::error_code error() const { return error_; }

  // The permission bits (mode & 07777) and the owner's user id of the open
  // file, as seen through its descriptor. REQUIRES: status() == kOpen.
  unsigned permissions() const { return permissions_; }
  unsigned owner() const { return owner_; }

  // Reads up to `size` bytes into `buffer`; returns 0 at the end of the
  // file. Retries interrupted reads. Sets `error` and returns 0 when the
  // read fails. REQUIRES: status() == kOpen.
  std::size_t read_some(char* buffer, std::size_t size, std::error_code& error);

  // The identity of the open file, for telling later whether its path still
  // names it. REQUIRES: status() == kOpen.
  FileIdentity identity() const;

 private:
  RegularFile(Status status, int fd, std::error_code error, FileIdentity identity = {})
      : status_(status), fd_(fd), error_(error), identity_(identity) {}

  Status status_;
  int fd_;
  std::error_code error_;
  FileIdentity identity_;
  unsigned permissions_ = 0;
  unsigned owner_ = 0;
};

}  // namespace corvix::support
