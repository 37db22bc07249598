// What becomes of the git processes a command starts: on a terminal that
// would let them ask, and when the command is told to stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "corvix/support/process.h"
#include "host/corvix_command.h"
#include "testing/fixtures.h"
#include "testing/git_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvix::support::Environment;

// Processes whose environment holds `entry` ("NAME=value"); zombies have
// none left to show.
std::vector<int> processes_with(const std::string& entry) {
  // Scans /proc; an environ file that cannot be opened, for example of an exited process, gives
  // empty text and no match.
  std::vector<int> found;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    // Only all-digit names are process directories.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(dir.path() / "environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      // Matches the whole entry only: the compare needs equal length, so "X=1-2" does not match
      // "X=1-23".
      if (text.compare(start, end - start, entry) == 0) found.push_back(std::stoi(name));
      start = end + 1;
    }
  }
  return found;
}

bool none_left_soon(const std::string& entry) {
  // 200 checks 10 ms apart, roughly 2 seconds, with a final check after the loop.
  for (int i = 0; i < 200 && !processes_with(entry).empty(); ++i) std::this_thread::sleep_for(10ms);
  return processes_with(entry).empty();
}

// The test's pid and a random number keep markers of concurrent runs apart; every descendant
// inherits the marker, so git processes can be found at any depth.
std::string unique_marker() {
  std::random_device random;
  return "CORVIX_TEST_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

class GitChildren : public ::testing::Test {
 protected:
  GitChildren() {
    corvix::testing::make_bare(dir_ / "app.git");
    fs::create_directories(project_);
  }
  // Kills any marked process still alive, so a failed test leaves none running.
  ~GitChildren() override {
    for (int pid : processes_with(marker_)) ::kill(pid, SIGKILL);
  }
  Environment environment() const {
    Environment env = corvix::support::current_environment();
    const auto eq = marker_.find('=');
    // The marker splits at its first '=' into the variable's name and value.
    env[marker_.substr(0, eq)] = marker_.substr(eq + 1);
    return env;
  }

  corvix::testing::GitSandbox sandbox_;
  corvix::testing::TempDir dir_;
  fs::path project_ = dir_ / "project";
  std::string marker_ = unique_marker();
};

TEST_F(GitChildren, APromptOnTheTerminalFailsAtOnce) {
  // An ssh that asks for a host-key confirmation on the terminal.
  corvix::testing::write_script(dir_ / "ssh",
                                "printf 'Are you sure you want to continue connecting (yes/no)? ' > /dev/tty &&\n"
                                "read answer < /dev/tty && [ \"$answer\" = yes ]");
  Environment env = environment();
  env["GIT_SSH_COMMAND"] = (dir_ / "ssh").string();
  std::vector<std::string> args = {CORVIX_BINARY, "app", "probe", project_.string(), "--repo-url",
                                   "ssh://git.invalid/app.git", "--json"};
  // Argument and environment arrays are built before the fork, so the child only has to call
  // execve and _exit.
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The command runs in the foreground of a terminal of its own, as at a
  // user's shell.
  int terminal = -1;
  const auto started = std::chrono::steady_clock::now();
  // forkpty gives the child a new session with the pty as its controlling terminal, so the
  // script's /dev/tty is this pty.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string screen;
  std::optional<int> status;
  // Draining the pty while polling keeps the child from blocking on a full terminal buffer;
  // wait_for_exit with 0 ms only checks and never waits.
  while (!status && std::chrono::steady_clock::now() - started < 20s) {
    pollfd pfd{terminal, POLLIN, 0};
    if (::poll(&pfd, 1, 20) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n > 0) screen.append(buffer, static_cast<std::size_t>(n));
    }
    status = corvix::testing::wait_for_exit(pid, 0ms);
  }
  // A child still running at the limit is killed and reaped before the assertions.
  if (!status) {
    ::kill(pid, SIGKILL);
    corvix::testing::wait_for_exit(pid, 5s);
  }
  ::close(terminal);  // hangs up on whatever still waits for an answer
  ASSERT_TRUE(status) << "the command waited for an answer that cannot come:\n" << screen;
  // Under 10 seconds, so a wait that ended only at the 20-second limit fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1) << screen;
  EXPECT_NE(screen.find("\"GIT-010\""), std::string::npos) << screen;
  EXPECT_TRUE(none_left_soon(marker_));
}

// A loopback server that accepts connections and never answers.
class HangingServer {
 public:
  HangingServer() {
    // Port 0 in the address takes any free port; getsockname below reads back which one.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~HangingServer() {
    // Accepted connections stay open until destruction, so each client keeps waiting for an
    // answer.
    for (int c : connections_) ::close(c);
    ::close(fd_);
  }
  HangingServer(const HangingServer&) = delete;
  HangingServer& operator=(const HangingServer&) = delete;

  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

  // Takes the next connection; false when none comes within `limit`.
  bool accept_one(std::chrono::milliseconds limit) {
    pollfd pfd{fd_, POLLIN, 0};
    // The poll timeout is in milliseconds; a timeout or an error returns false.
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    connections_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> connections_;
};

TEST_F(GitChildren, ASignalStopsTheCommandAndEveryGitItStarted) {
  HangingServer server;
  const fs::path err_path = dir_ / "stderr";
  // Expected exits are 128 plus the signal: 130, 143 and 129.
  for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
    // O_TRUNC gives each round an empty stderr file.
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // own_group puts the command in its own process group, so kill(-pid) reaches it and every git
    // it started.
    const pid_t pid = corvix::testing::spawn_program(
        {.argv = {CORVIX_BINARY, "app", "probe", project_.string(), "--repo-url", server.url("app.git"), "--json"},
         .env = environment(),
         .stderr_fd = err_fd,
         .own_group = true});
    ::close(err_fd);
    // git-remote-http is connected and waits for an answer.
    ASSERT_TRUE(server.accept_one(15s)) << signal;
    ASSERT_FALSE(processes_with(marker_).empty());
    ::kill(-pid, signal);  // as a terminal does to its foreground job
    const std::optional<int> ended = corvix::testing::wait_for_exit(pid, 10s);
    // The group is killed before the assertion, so a failed round does not leave it running.
    if (!ended) ::kill(-pid, SIGKILL);
    ASSERT_TRUE(ended) << signal;
    ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended);
    EXPECT_EQ(WEXITSTATUS(*ended), status);
    // rfind at position 0 checks that stderr starts with the line.
    EXPECT_EQ(corvix::testing::read_file(err_path).rfind("stopped by signal " + std::to_string(signal), 0), 0u);
    EXPECT_TRUE(none_left_soon(marker_)) << signal;
    // Leftovers are killed so the next round starts clean.
    for (int left : processes_with(marker_)) ::kill(left, SIGKILL);
  }
}

}  // namespace
