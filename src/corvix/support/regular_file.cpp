/*
 * Opens a path without blocking and examines the opened descriptor's own status, so the type,
 * size, identity, permissions and owner all describe one file. Failures come back as a status plus
 * an errno value rather than as exceptions. read_regular_file builds on this: it opens the file,
 * checks the size, reads into a buffer sized from that status, then makes one extra read to tell
 * whether the file grew. identity_of and remove_if_same_file compare device and inode numbers
 * taken from lstat, so they can tell whether a path still names a file seen earlier.
 */
#include "corvix/support/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "corvix/support/path_resolution.h"

namespace corvix::support {

RegularFile RegularFile::open(const std::filesystem::path& path, FinalLink final_link) {
  if (path_has_nul(path))
    return RegularFile(Status::kNotRegular, -1, std::make_error_code(std::errc::invalid_argument));
  // O_NONBLOCK keeps opening a FIFO or device from waiting, and O_NOCTTY keeps a terminal from
  // becoming the controlling terminal. O_CLOEXEC keeps the descriptor out of started children, and
  // O_NOFOLLOW makes a final link fail with ELOOP.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (final_link == FinalLink::kRefuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    // A file that may not be read still exists; say so, so that a caller
    // that only needs existence is not misled.
    struct stat st;
    // The stat call follows links exactly when the open did, so it examines the same entry the
    // open refused. A regular file this process may not read thus yields EACCES and kUnreadable.
    const int found = final_link == FinalLink::kRefuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if ((err == EACCES || err == EPERM) && found == 0 && S_ISREG(st.st_mode))
      return RegularFile(Status::kUnreadable, -1, std::error_code(err, std::generic_category()));
    return RegularFile(Status::kNotRegular, -1, std::error_code(err, std::generic_category()));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return RegularFile(Status::kNotRegular, -1, std::error_code(err, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A directory opens read-only without error, so it is caught only here. A FIFO or device that
    // opened without blocking is reported as EINVAL.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return RegularFile(Status::kNotRegular, -1, std::error_code(err, std::generic_category()));
  }
  RegularFile file(Status::kOpen, fd, {},
                   {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                   static_cast<std::uint64_t>(st.st_size));
  // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type.
  file.permissions_ = static_cast<unsigned>(st.st_mode & 07777);
  file.owner_ = static_cast<unsigned>(st.st_uid);
  return file;
}

// The source is left holding -1, so only the new object closes the descriptor.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : status_(other.status_),
      fd_(std::exchange(other.fd_, -1)),
      error_(other.error_),
      identity_(other.identity_),
      size_(other.size_),
      permissions_(other.permissions_),
      owner_(other.owner_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    // The self-check keeps the descriptor from being closed and then taken over. The old
    // descriptor is closed before the other one is taken.
    if (fd_ >= 0) ::close(fd_);
    status_ = other.status_;
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    identity_ = other.identity_;
    permissions_ = other.permissions_;
    owner_ = other.owner_;
    size_ = other.size_;
  }
  return *this;
}

FileIdentity RegularFile::identity() const { return identity_; }

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st;
  // A NUL would end the C string early, making lstat examine a shorter, different path.
  if (path_has_nul(path) || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool remove_if_same_file(const std::filesystem::path& path, const FileIdentity& identity) {
  // A missing entry gives nullopt, which never equals an identity, so nothing is deleted.
  if (identity_of(path) != identity) return false;
  return ::unlink(path.c_str()) == 0;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t RegularFile::read_some(char* buffer, std::size_t size, std::error_code& error) {
  error.clear();
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A failure also returns 0, which looks like end of file, so callers must test error before n,
    // as read_regular_file does.
    error.assign(errno, std::generic_category());
    return 0;
  }
}

std::string read_regular_file(const std::filesystem::path& path, const ReadRegularFileOptions& options) {
  RegularFile file = RegularFile::open(path, options.final_link);
  if (file.status() != RegularFile::Status::kOpen) {
    // EINVAL comes both from a file of another type and from a path holding NUL, and both get the
    // "not a regular file" wording.
    const char* what = file.error() == std::errc::invalid_argument ? "not a regular file: " : "cannot open ";
    throw std::system_error(file.error(), what + path.string());
  }
  // The limit is checked against the size at open time, before the buffer is allocated.
  if (file.size() > options.max_size)
    throw std::system_error(EFBIG, std::generic_category(),
                            "larger than " + std::to_string(options.max_size) + " bytes: " + path.string());

  std::string content(static_cast<std::size_t>(file.size()), '\0');
  std::size_t filled = 0;
  std::error_code error;
  // Example: a file that had 10 bytes at open and shrinks to 6 gives a read of 6, then 0, and the
  // buffer is cut to 6. A file that grows to 12 fills all 10 here, and the probe below reads an
  // 11th byte and raises EAGAIN.
  while (filled < content.size()) {
    const std::size_t n = file.read_some(content.data() + filled, content.size() - filled, error);
    if (error) throw std::system_error(error, "cannot read " + path.string());
    if (n == 0) break;  // shrank meanwhile: what is there is the whole file
    filled += n;
  }
  content.resize(filled);
  char extra;
  const std::size_t more = file.read_some(&extra, 1, error);
  if (error) throw std::system_error(error, "cannot read " + path.string());
  if (more != 0) throw std::system_error(EAGAIN, std::generic_category(), "grew while being read: " + path.string());
  return content;
}

}  // namespace corvix::support
