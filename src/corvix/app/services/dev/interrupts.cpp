// Interrupts of the real machine: SIGINT, SIGTERM and SIGHUP recorded by a
// handler, and sleeps that a new one cuts short.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "corvix/app/services/dev.h"

namespace corvix::app::services::dev {
namespace {

constexpr std::array<int, 3> kInterrupts = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_signal{0};
std::atomic<bool> g_catching{false};
// The handler writes a byte here so that a sleeper in poll() wakes at once;
// made once and kept for the life of the process.
int g_wake[2] = {-1, -1};

extern "C" void on_interrupt(int signal) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
  const int saved = errno;
  const char byte = 0;
  ssize_t ignored = ::write(g_wake[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void make_wake_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot create the interrupt pipe");
  });
}

void drain_wake_pipe() {
  char buffer[64];
  while (::read(g_wake[0], buffer, sizeof buffer) > 0) {
  }
}

class Catcher {
 public:
  Catcher() {
    if (g_catching.exchange(true)) throw std::logic_error("interrupts are caught already");
    make_wake_pipe();
    drain_wake_pipe();
    g_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call returns, and its caller looks again.
    for (std::size_t i = 0; i < kInterrupts.size(); ++i) ::sigaction(kInterrupts[i], &action, &old_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Printing to a closed pipe must not end the supervisor before it has
    // stopped its servers.
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
  }
  ~Catcher() {
    for (std::size_t i = 0; i < kInterrupts.size(); ++i) ::sigaction(kInterrupts[i], &old_[i], nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    g_catching = false;
  }
  Catcher(const Catcher&) = delete;
  Catcher& operator=(const Catcher&) = delete;

 private:
  std::array<struct sigaction, 3> old_{};
  struct sigaction old_pipe_ {};
};

}  // namespace

std::shared_ptr<void> DevSystem::catch_interrupts() { return std::make_shared<Catcher>(); }

int DevSystem::interruption() { return g_catching ? g_signal.load() : 0; }

void DevSystem::sleep_for(std::chrono::duration<double> duration) {
  if (!g_catching) {
    std::this_thread::sleep_for(duration);
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  pollfd wake{g_wake[0], POLLIN, 0};
  // Woken by the byte or cut short by the handler itself (EINTR): either
  // way the signal's byte is taken, so that only a later signal wakes the
  // next sleep.
  if (::poll(&wake, 1, static_cast<int>(ms)) != 0) drain_wake_pipe();
}

}  // namespace corvix::app::services::dev
