// The exclusive lock an operation holds on one task while it reads the
// task's state and writes it back, so that two operations on one task
// (an audit and a plan, say) cannot both load the same state and have the
// later write silently undo the earlier one.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace corvix::app::services::migration {

// An advisory lock (flock) on the task directory itself: nothing is created
// for it, it covers every process and every thread (each acquisition opens
// the directory anew), and the system drops it when its holder exits,
// however it exits. Move-only; released when destroyed.
class TaskLock {
 public:
  // Takes the lock on the task directory `root`, waiting at most `wait` for
  // another holder to finish. A directory that does not exist (a task that
  // is not there, which the load then reports) gives a lock that holds
  // nothing. Throws AppProjectError APP-MIGRATION-LOCKED when the wait ends
  // first.
  static TaskLock acquire(const std::filesystem::path& root, const std::string& migration_id,
                          std::chrono::milliseconds wait);

  TaskLock(TaskLock&& other) noexcept;
  TaskLock& operator=(TaskLock&& other) noexcept;
  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;
  ~TaskLock();

  // The id of the task the lock is for.
  const std::string& migration_id() const { return migration_id_; }

 private:
  TaskLock(int fd, std::string migration_id) : fd_(fd), migration_id_(std::move(migration_id)) {}

  int fd_;
  std::string migration_id_;
};

}  // namespace corvix::app::services::migration
