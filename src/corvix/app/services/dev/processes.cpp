// The development servers: start, readiness, watch and stop.
#include <signal.h>

#include <string>

#include "corvix/app/services/dev.h"
#include "corvix/app/services/dev/internal.h"
#include "corvix/support/text.h"

namespace corvix::app::services::dev {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadinessInterval = 250ms;
constexpr auto kWatchInterval = 500ms;
// Grace period after the polite stop request before stop_one falls back to killing.
constexpr auto kStopGrace = 5s;
constexpr auto kStopPollInterval = 50ms;
// A killed child ends at once; this only bounds the reaping of one stuck in
// the kernel.
constexpr auto kReapAfterKill = 2s;
constexpr auto kTreeKillTimeout = 10s;

// Converts a seconds-as-double duration to steady_clock ticks, truncating any fraction below one
// tick.
std::chrono::steady_clock::duration steady(std::chrono::duration<double> duration) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
}

}  // namespace

std::unique_ptr<support::ChildProcess> DevService::_start_process(const std::vector<std::string>& args,
                                                                  const std::filesystem::path& cwd,
                                                                  const std::optional<Environment>& env) {
  // The child inherits the whole current environment, and entries in `env` override or add names;
  // with no `env` it is inherited unchanged.
  Environment environment = system->environment();
  if (env)
    for (const auto& [name, value] : *env) environment[name] = value;
  try {
    // new_session makes the child lead its own group, whose id equals its pid; stop_one relies on
    // this when it signals -pid. A spawn failure is rethrown nested, naming the first argument, or
    // an empty name when `args` is empty.
    return system->start_child({.argv = args,
                                .cwd = cwd.string(),
                                .env = std::move(environment),
                                .new_session = true,
                                .stdout_fd = child_stdout});
  } catch (const support::SpawnError&) {
    internal::raise_from("APP-DEV-COMMAND",
                         "无法启动本地开发进程：" + support::decode_utf8_lossy(args.empty() ? "" : args.front()));
  }
}

void DevService::wait_until_ready(support::ChildProcess& process, long long port, bool backend) {
  const char* const side = backend ? "后端" : "前端";
  // The deadline is taken once. The message below truncates STARTUP_TIMEOUT_SECONDS to whole
  // seconds.
  const auto deadline = system->monotonic_now() + steady(std::chrono::duration<double>(STARTUP_TIMEOUT_SECONDS));
  while (system->monotonic_now() < deadline) {
    throw_if_interrupted();
    // Exit is checked before the probe, so a port answered by some other process after the child
    // died is not taken as readiness.
    if (process.poll()) internal::raise("APP-DEV-RUNTIME", std::string(side) + "开发服务启动后立即退出。");
    if (backend ? _is_backend_ready(port) : _is_port_open(port)) return;
    pause(kReadinessInterval);
  }
  internal::raise("APP-DEV-RUNTIME", std::string(side) + "开发服务未在 " +
                                         std::to_string(static_cast<long long>(STARTUP_TIMEOUT_SECONDS)) + " 秒内就绪。");
}

void DevService::_wait_for_backend(support::ChildProcess& process, long long port) {
  wait_until_ready(process, port, true);
}

void DevService::_wait_for_port(support::ChildProcess& process, long long port) {
  wait_until_ready(process, port, false);
}

// Never returns normally: it loops until an interrupt throws DevInterrupted or any child exits,
// which raises with that child's exit status.
void DevService::_wait_for_processes(Children& processes) {
  for (;;) {
    throw_if_interrupted();
    for (auto& child : processes) {
      if (const auto status = child->poll())
        internal::raise("APP-DEV-RUNTIME", "本地开发进程异常退出，退出码：" + std::to_string(*status) + "。");
    }
    pause(kWatchInterval);
  }
}

void DevService::_stop_processes(Children& processes) {
  // Reverse start order: the frontend is stopped before the backend.
  for (auto it = processes.rbegin(); it != processes.rend(); ++it) stop_one(**it);
}

void DevService::stop_one(support::ChildProcess& child) {
  const long long pid = child.pid();
  bool force = false;
  if (system->windows()) {
    // On Windows an exited child needs nothing more. Otherwise taskkill ends the whole tree
    // forcibly. Only a spawn failure or timeout of taskkill forces the kill path; a nonzero
    // taskkill exit still goes through the grace wait.
    if (child.poll()) return;
    try {
      system->run_captured({.argv = {"taskkill", "/PID", std::to_string(pid), "/T", "/F"}, .timeout = kTreeKillTimeout});
    } catch (const support::SpawnError&) {
      force = true;
    } catch (const support::ProcessTimeout&) {
      force = true;
    }
  } else {
    // The group keeps the leader's id; what the server started (a reloader's
    // worker, say) may outlive the leader and hold the port.
    if (child.poll() && !system->process_group_alive(pid)) return;
    // A negative pid addresses the whole process group. If SIGTERM cannot be sent, the grace wait
    // is skipped.
    force = system->send_signal(-pid, SIGTERM) != 0;
  }

  if (!force) {
    const auto deadline = system->monotonic_now() + steady(kStopGrace);
    for (;;) {
      const bool ended = child.poll().has_value();
      // On POSIX the stop is complete only when both the leader has exited and its group is gone,
      // so a surviving worker still holding the port is waited for.
      if (ended && (system->windows() || !system->process_group_alive(pid))) return;
      if (system->monotonic_now() >= deadline) break;
      system->sleep_for(kStopPollInterval);
    }
  }

  // Reached after the grace period or when the polite stop failed. The group gets SIGKILL, the
  // child is killed itself, and reaping is bounded by kReapAfterKill.
  if (!system->windows()) system->send_signal(-pid, SIGKILL);
  child.kill();
  child.wait_for(kReapAfterKill);
}

}  // namespace corvix::app::services::dev
