// Opening a file named by outside input for reading, safely: a final symbolic
// link is not followed, opening never blocks (a FIFO or a device named as a
// file cannot hang the caller), and only a regular file is accepted, as seen
// through the opened descriptor rather than by a separate look-up.
//
// A RegularFile owns its descriptor; it can be moved but not copied.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvix::support {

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

 private:
  RegularFile(Status status, int fd, std::error_code error) : status_(status), fd_(fd), error_(error) {}

  Status status_;
  int fd_;
  std::error_code error_;
  unsigned permissions_ = 0;
  unsigned owner_ = 0;
};

}  // namespace corvix::support
