// Opening a file named by outside input for reading, safely: a final symbolic
// link is not followed unless the caller asks for it, opening never blocks (a
// FIFO or a device named as a file cannot hang the caller), and only a
// regular file is accepted, as seen through the opened descriptor rather
// than by a separate look-up.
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
                   // final symbolic link not followed, or a path the
                   // system refuses
  };

  enum class FinalLink {
    kRefuse,  // a final symbolic link is kNotRegular (ELOOP)
    kFollow,  // the file the link names is opened (and must be regular)
  };

  // Never throws for anything the path names or holds. A path with a NUL
  // character is kNotRegular without any system call. The error of a
  // kNotRegular file says what it is: ENOENT (ENOTDIR) for nothing there,
  // ELOOP for a final link not followed, EISDIR for a directory, EINVAL for
  // any other kind of file.
  static RegularFile open(const std::filesystem::path& path, FinalLink final_link = FinalLink::kRefuse);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  Status status() const { return status_; }
  // Why the file is not kOpen (errno value); empty when it is.
  std::error_code error() const { return error_; }
  // The size the file had when it was opened. REQUIRES: status() == kOpen.
  std::uint64_t size() const { return size_; }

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
  RegularFile(Status status, int fd, std::error_code error, FileIdentity identity = {}, std::uint64_t size = 0)
      : status_(status), fd_(fd), error_(error), identity_(identity), size_(size) {}

  Status status_;
  int fd_;
  std::error_code error_;
  FileIdentity identity_;
  std::uint64_t size_;
  unsigned permissions_ = 0;
  unsigned owner_ = 0;
};

// Largest file read_regular_file() reads unless told otherwise: far above any
// document a person or this system writes, far below what would exhaust
// memory.
inline constexpr std::uint64_t kMaxRegularFileRead = 256ull * 1024 * 1024;

struct ReadRegularFileOptions {
  RegularFile::FinalLink final_link = RegularFile::FinalLink::kRefuse;
  // A larger file is refused (EFBIG) before any of it is read.
  std::uint64_t max_size = kMaxRegularFileRead;
};

// The whole content of the regular file at `path`, opened as RegularFile
// does and read into one buffer sized from the open file's status.
// Throws std::system_error carrying errno: the error of RegularFile::open()
// (ENOENT, ELOOP, EISDIR, EINVAL, EACCES, ...), EFBIG past `max_size`, the
// read's own error, or EAGAIN when the file grew while it was read (what was
// read would not be the whole file).
std::string read_regular_file(const std::filesystem::path& path, const ReadRegularFileOptions& options = {});

}  // namespace corvix::support
