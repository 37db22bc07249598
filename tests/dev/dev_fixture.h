// Small worlds for the dev tests: a service whose private steps are
// reachable, an operating system whose clock, platform and process tools
// tests control, and raw loopback listeners.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/dev.h"
#include "testing/app_errors.h"
#include "testing/fixtures.h"

namespace corvix::app::services::dev::testing {

namespace fs = std::filesystem;
using corvix::testing::app_error_of;
using corvix::testing::raises_with_cause;
using corvix::testing::read_file;
using corvix::testing::TempDir;
using corvix::testing::write_file;
using namespace std::chrono_literals;

class TestService : public DevService {
 public:
  using DevService::DevService;
  using DevService::_check_port;
  using DevService::_ensure_no_active_state;
  using DevService::_ensure_virtualenv;
  using DevService::_find_tool;
  using DevService::_initialize_env;
  using DevService::_prepare_root;
  using DevService::_read_env_keys;
  using DevService::_read_env_value;
  using DevService::_resolve_package_manager;
  using DevService::_run_command;
  using DevService::_validate_env;
  using DevService::_find_available_port;
  using DevService::_is_backend_ready;
  using DevService::_is_port_available;
  using DevService::_is_port_open;
  using DevService::_is_positive_integer;
  using DevService::_is_process_running;
  using DevService::_normalize_path;
  using DevService::_remove_state;
  using DevService::_select_ports;
  using DevService::_start_process;
  using DevService::_state_path;
  using DevService::_stop_processes;
  using DevService::_validate_ports;
  using DevService::_wait_for_backend;
  using DevService::_wait_for_port;
  using DevService::_wait_for_processes;
  using DevService::_write_state;
};

// The real machine with a clock that only moves when someone sleeps (each
// sleep also lets a millisecond of real time pass, so children can act) or,
// with real_time, the real clock; a fixed wall clock; interrupts set by the
// test instead of signals; and optional Windows rules, process id and
// recording process runner.
class FakeSystem : public DevSystem {
 public:
  bool windows() override { return is_windows; }
  long long process_id() override { return pid ? *pid : DevSystem::process_id(); }
  std::chrono::system_clock::time_point utc_now() override { return wall_clock; }
  std::chrono::steady_clock::time_point monotonic_now() override {
    return real_time ? DevSystem::monotonic_now() : now;
  }
  void sleep_for(std::chrono::duration<double> duration) override {
    sleeps.push_back(duration.count());
    if (real_time) {
      std::this_thread::sleep_for(duration);
    } else {
      now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
      std::this_thread::sleep_for(1ms);
    }
    if (on_sleep) on_sleep(sleeps.size());
  }
  int interruption() override {
    if (!interrupt_signal && interrupt_when) interrupt_signal = interrupt_when();
    return interrupt_signal;
  }
  std::shared_ptr<void> catch_interrupts() override { return nullptr; }
  support::ProcessResult run_captured(const support::ProcessOptions& options) override {
    runs.push_back(options);
    if (runner) return runner(options);
    return DevSystem::run_captured(options);
  }
  int send_signal(long long target, int signal) override {
    signals.emplace_back(target, signal);
    if (signal_refusal) {
      if (auto refused = signal_refusal(target, signal)) return *refused;
    }
    return DevSystem::send_signal(target, signal);
  }
  Environment environment() override {
    Environment env = DevSystem::environment();
    for (const auto& [k, v] : extra_env) env[k] = v;
    return env;
  }

  bool is_windows = false;
  bool real_time = false;
  std::optional<long long> pid;
  std::chrono::system_clock::time_point wall_clock{};
  std::chrono::steady_clock::time_point now{};
  int interrupt_signal = 0;
  // Asked while no interrupt is set: the signal to set now, or 0.
  std::function<int()> interrupt_when;
  std::vector<double> sleeps;
  std::function<void(std::size_t)> on_sleep;
  std::vector<support::ProcessOptions> runs;
  std::function<support::ProcessResult(const support::ProcessOptions&)> runner;
  std::vector<std::pair<long long, int>> signals;
  // Returns the errno to refuse with, or nothing to send for real.
  std::function<std::optional<int>(long long, int)> signal_refusal;
  Environment extra_env;
};

struct ServiceWorld {
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  TestService service{DevServiceOptions{.system = system}};
};

// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

// A TCP listener on 127.0.0.1 with an ephemeral port. With `answer` set, a
// thread accepts each connection, writes the answer (when not empty), and
// keeps the connection open until `hold` passes.
class RawListener {
 public:
  explicit RawListener(std::optional<std::string> answer = std::nullopt, std::chrono::milliseconds hold = 0ms)
      : answer_(std::move(answer)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (answer_) thread_ = std::thread([this] { serve(); });
  }
  ~RawListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      if (!answer_->empty()) {
        ssize_t ignored = ::send(client, answer_->data(), answer_->size(), MSG_NOSIGNAL);
        (void)ignored;
      }
      const auto until = std::chrono::steady_clock::now() + hold_;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::optional<std::string> answer_;
  std::chrono::milliseconds hold_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A child of ours that sleeps until it is stopped.
inline std::unique_ptr<support::ChildProcess> sleeper(bool new_session = true) {
  return std::make_unique<support::ChildProcess>(
      support::ChildOptions{.argv = {"/bin/sleep", "300"}, .new_session = new_session});
}

}  // namespace corvix::app::services::dev::testing
