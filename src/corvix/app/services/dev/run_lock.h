// The exclusive lock that one preview run of a project holds for its whole
// life, so that a second run can neither overwrite the first's state file
// nor orphan its servers.
#pragma once

#include <filesystem>
#include <optional>

namespace corvix::app::services::dev::internal {

class RunLock {
 public:
  // Takes the lock on `path` (created when missing, never through a
  // symbolic link) without waiting: nothing when another run holds it.
  // Throws std::system_error when the file cannot be opened or locked.
  static std::optional<RunLock> acquire(const std::filesystem::path& path);

  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  // Releases the lock; the file stays, so that no two runs ever lock
  // different files of one name.
  ~RunLock();

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace corvix::app::services::dev::internal
