/*
 * Acquires a per-project exclusive lock without blocking. acquire opens or creates the lock file,
 * refusing to follow a final symbolic link, and tries a nonblocking flock. It returns a RunLock
 * that owns the descriptor, nothing when another holder has the lock, and throws for any other
 * error. Moves transfer the descriptor and leave -1 behind. Closing the descriptor in the
 * destructor releases the lock.
 */
#include "corvix/app/services/dev/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace corvix::app::services::dev::internal {

std::optional<RunLock> RunLock::acquire(const std::filesystem::path& path) {
  // Close-on-exec: a server that outlived its supervisor must not keep the
  // project locked.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  // This also fires when the path is a symbolic link, since O_NOFOLLOW makes open fail.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return RunLock(fd);
    const int error = errno;
    // A signal that interrupts flock is retried rather than treated as failure.
    if (error == EINTR) continue;
    ::close(fd);
    // The lock is held elsewhere; the descriptor was closed above, so nothing leaks on this path
    // or the throw below.
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
  }
}

// The moved-from object keeps -1, so its destructor closes nothing.
RunLock::RunLock(RunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvix::app::services::dev::internal
