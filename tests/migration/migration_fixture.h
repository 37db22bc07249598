// Small worlds for the migration tests: a service whose private operations
// are reachable, a fixed clock, and a target project holding one task.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/state_documents.h"
#include "corvix/support/json_text.h"
#include "testing/app_errors.h"
#include "testing/fixtures.h"

namespace corvix::app::services::migration::testing {

namespace fs = std::filesystem;
using corvix::testing::read_file;
using corvix::testing::TempDir;
using corvix::testing::write_file;

class TestService : public MigrationService {
 public:
  using MigrationService::MigrationService;
  using MigrationService::_candidate_groups;
  using MigrationService::_classify;
  using MigrationService::_fingerprint;
  using MigrationService::_git_info;
  using MigrationService::_item_list;
  using MigrationService::_load_context;
  using MigrationService::_matrix_schema_problems;
  using MigrationService::_migration_id;
  using MigrationService::_migration_root;
  using MigrationService::_read_json;
  using MigrationService::_check_json;
  using MigrationService::_resolve_migration_id;
  using MigrationService::_scan_source;
  using MigrationService::_set_phase;
  using MigrationService::_touch_migration;
  using MigrationService::_validate_state;
  using MigrationService::_write_json;
  using MigrationService::_write_text;
  using MigrationService::_validate_roots;
  using MigrationService::_gate_problems;
  using MigrationService::_next_required_gate;
  using MigrationService::_inventory_problems;
  using MigrationService::_ui_problems;
  using MigrationService::_data_problems;
  using MigrationService::_release_problems;
  using MigrationService::_data_contract_document_problems;
  using MigrationService::_write_managed_text;
  using MigrationService::_migration_plan;
  using MigrationService::_ui_spec;
  using MigrationService::_data_spec;
  using MigrationService::_acceptance;
  using MigrationService::_matrix_table;
};

// 2026-03-01T08:15:30.250000+00:00, then one second later at every call.
inline Clock ticking_clock() {
  using namespace std::chrono;
  auto next = std::make_shared<system_clock::time_point>(sys_days{year{2026} / 3 / 1} + 8h + 15min + 30s + 250ms);
  return [next] {
    auto now = *next;
    *next += 1s;
    return now;
  };
}

inline Json parse(const std::string& text) { return Json::parse(text); }

using corvix::testing::app_error_of;

// Runs `call` while a FIFO that nobody writes stands at `fifo`, and returns
// how long it took. Should the call block on the FIFO (open or read), a
// writer fed after two seconds gives it an end, so a broken call makes the
// test fail on its time instead of hanging it.
inline std::chrono::steady_clock::duration time_beside_fifo(const fs::path& fifo, const std::function<void()>& call) {
  struct Watchdog {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread thread;
    explicit Watchdog(const fs::path& fifo) {
      thread = std::thread([this, fifo] {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) return;
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          (void)!::write(fd, "x", 1);
          ::close(fd);
        }
      });
    }
    ~Watchdog() {
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      changed.notify_all();
      thread.join();
    }
  } watchdog(fifo);
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::steady_clock::now() - start;
}

// A target project with one Schema v2 task "task-1" and current.json
// naming it.
class TaskWorld : public ::testing::Test {
 public:
  static constexpr const char* kId = "task-1";

  void SetUp() override {
    fs::create_directories(source_);
    fs::create_directories(target_);
    write_task(kId);
    write_state(target_ / ".corvix/migration/current.json", current_pointer_document(kId));
  }

  void write_task(const std::string& id) {
    const fs::path root = task_root(id);
    write_state(root / "migration.json",
                new_task_document(id, source_.string(), target_.string(), "2026-03-01T08:15:30+00:00"));
    write_state(root / "coverage-matrix.json", empty_coverage_matrix(id));
    write_state(root / "ui-blueprint.json", empty_ui_blueprint(id));
  }

  fs::path task_root(const std::string& id = kId) const { return target_ / ".corvix/migration" / id; }
  fs::path state(const std::string& name) const { return task_root() / name; }

  static void write_state(const fs::path& path, const Json& doc) {
    write_file(path, support::dump_pretty(doc) + "\n");
  }
  Json read_state(const std::string& name) const { return Json::parse(read_file(state(name))); }

  // Changes one member of a task file.
  void edit(const std::string& name, const std::function<void(Json&)>& change) {
    Json doc = read_state(name);
    change(doc);
    write_state(state(name), doc);
  }

  TempDir dir_;
  const fs::path base_ = fs::canonical(dir_.path());
  const fs::path source_ = base_ / "old";
  const fs::path target_ = base_ / "target";
  TestService service_{{.clock = ticking_clock()}};
};

}  // namespace corvix::app::services::migration::testing
