/*
 * Implements TaskLock. acquire opens the task directory read-only and tries a non-blocking
 * exclusive flock. On contention it retries every 25 ms until the wait runs out, then throws
 * APP-MIGRATION-LOCKED. The lock object owns the descriptor: a move hands it over and leaves -1
 * behind, and closing it releases the lock.
 */
#include "corvix/app/services/migration/task_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "corvix/app/domain/exceptions.h"
#include "corvix/support/json.h"

namespace corvix::app::services::migration {
namespace {

// Short enough that a waiting operation starts soon after the holder ends,
// long enough that waiting costs nothing.
constexpr std::chrono::milliseconds kPollInterval{25};

}  // namespace

TaskLock TaskLock::acquire(const std::filesystem::path& root, const std::string& migration_id,
                           std::chrono::milliseconds wait) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Any failure to open gives a lock with fd -1, not just a missing directory; that lock holds
  // nothing and closes nothing.
  if (fd < 0) return TaskLock(-1, migration_id);
  // The descriptor is owned before the loop, so a throw below closes it through the destructor.
  TaskLock lock(fd, migration_id);

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    // Errors other than contention are thrown at once, without waiting.
    if (errno != EWOULDBLOCK) throw std::system_error(errno, std::generic_category(), "cannot lock " + root.string());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The sleep is capped at the time left. With a 60 ms wait, tries come at about 0, 25, 50 and
    // 60 ms before the throw; a zero wait tries once.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
  ::corvix::support::Json detail = ::corvix::support::Json::object();
  detail["migration_id"] = migration_id;
  // Reports the configured wait, not the time actually spent: 1500 ms gives 1.5.
  detail["waited_seconds"] = std::chrono::duration<double>(wait).count();
  throw domain::AppProjectError("APP-MIGRATION-LOCKED", "迁移任务正被另一个操作使用：" + migration_id,
                                {.fix_hint = "等待该任务上的另一个 corvix app migrate 命令结束后重试。", .detail = detail});
}

TaskLock::TaskLock(TaskLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), migration_id_(std::move(other.migration_id_)) {}

TaskLock& TaskLock::operator=(TaskLock&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed first, releasing its lock, before this object takes over the
    // other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    migration_id_ = std::move(other.migration_id_);
  }
  return *this;
}

TaskLock::~TaskLock() {
  // Closing the only descriptor of this open directory releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvix::app::services::migration
