#include "corvix/support/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corvix/support/process.h"

namespace corvix::support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// How long children get to end on the passed-on signal before the rest of
// their groups is killed.
constexpr auto kGrace = std::chrono::seconds(2);

// Guards the start of a stop and the list of temporary files.
std::mutex stop_mutex;
std::atomic<bool> stopping{false};
std::vector<std::string> temporaries;

// The handlers, the watcher and its pipe, while a StopOnSignals lives.
std::mutex install_mutex;
int install_depth = 0;
std::atomic<int> wake_fd{-1};
int watch_fd = -1;
std::thread watcher;
std::array<struct sigaction, kStopSignals.size()> previous{};
std::array<bool, kStopSignals.size()> handled{};

[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Only what is async-signal-safe: the watcher does the work.
void on_stop_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  const int fd = wake_fd.load();
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

void say(const std::string& text) {
  ssize_t ignored = ::write(2, text.data(), text.size());
  (void)ignored;
}

[[noreturn]] void stop_now(int signal) {
  {
    std::lock_guard lock(stop_mutex);
    stopping = true;
  }
  // git ends on these signals by itself, removing its lock files first.
  const std::vector<int> groups = signal_running_child_groups(signal);
  const auto deadline = Clock::now() + kGrace;
  while (running_child_count() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Helpers that outlived their leader, and children past the grace.
  for (int pid : groups) ::kill(-pid, SIGKILL);
  for (int pid : signal_running_child_groups(SIGKILL)) ::kill(pid, SIGKILL);
  {
    std::lock_guard lock(stop_mutex);
    // Newest first: a work directory, registered before the files in it,
    // is empty by the time remove() comes to it.
    for (auto it = temporaries.rbegin(); it != temporaries.rend(); ++it) std::remove(it->c_str());
  }
  const char* name = ::strsignal(signal);
  say("stopped by signal " + std::to_string(signal) + " (" + (name ? name : "?") + ")\n");
  ::_exit(128 + signal);
}

void watch(int fd) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;  // the owner is done
    stop_now(byte);
  }
}

}  // namespace

StopOnSignals::StopOnSignals() {
  std::lock_guard lock(install_mutex);
  if (install_depth++ > 0) return;
  int fds[2];
  // Without its pipe or its thread the watcher cannot work: the signals then
  // keep their ordinary effect, which is no reason to fail the command.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    --install_depth;
    return;
  }
  // A handler must never block: a full pipe already holds a wake-up.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  try {
    watcher = std::thread(watch, fds[0]);
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    --install_depth;
    return;
  }
  watch_fd = fds[0];
  wake_fd = fds[1];
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    handled[i] = false;
    if (::sigaction(kStopSignals[i], nullptr, &previous[i]) != 0) continue;
    if (previous[i].sa_handler == SIG_IGN) continue;  // as the caller asked, e.g. nohup
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    handled[i] = ::sigaction(kStopSignals[i], &action, nullptr) == 0;
  }
}

StopOnSignals::~StopOnSignals() {
  stop_point();
  std::lock_guard lock(install_mutex);
  if (install_depth == 0 || --install_depth > 0) return;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (handled[i]) ::sigaction(kStopSignals[i], &previous[i], nullptr);
  }
  // A signal that came in before the handlers went away is read first: the
  // watcher then ends the process and this join never returns.
  const unsigned char done = 0;
  const int fd = wake_fd.exchange(-1);
  while (::write(fd, &done, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  watcher.join();
  ::close(fd);
  ::close(watch_fd);
  watch_fd = -1;
}

void stop_point() {
  if (stopping.load()) wait_for_the_end();
}

void without_stop(const std::function<void()>& step) {
  std::unique_lock lock(stop_mutex);
  if (stopping.load()) {
    lock.unlock();
    wait_for_the_end();
  }
  step();
}

void register_temporary_file(const std::filesystem::path& path) { temporaries.push_back(path.string()); }

void forget_temporary_file(const std::filesystem::path& path) {
  const auto it = std::find(temporaries.begin(), temporaries.end(), path.string());
  if (it != temporaries.end()) temporaries.erase(it);
}

}  // namespace corvix::support
