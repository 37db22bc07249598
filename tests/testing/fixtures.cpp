/*
 * Implements the file and process helpers for tests. TempDir makes a unique directory with mkdtemp
 * and removes it recursively when destroyed; ScopedEnv and ScopedUmask save a process-wide setting
 * in their constructor and restore it in their destructor. process_alive reads /proc to tell live
 * processes from zombies, and the polling helpers sleep 10 ms between checks.
 */
#include "testing/fixtures.h"

#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>
#include <stdexcept>

namespace corvix::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "corvix-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer itself, so afterwards the buffer holds the created
  // path.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // The stream is checked only after writing, so a failure either to open or to write is reported
  // here.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened gives empty text rather than an error.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Sorting gives a fixed order, since directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

// umask returns the previous mask, which is kept for the destructor.
ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return st.st_mode & 07777;
}

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The earlier value is captured before the change; with none, the destructor unsets the variable
  // instead of restoring it.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::string wait_for_line(const fs::path& path) {
  // 200 tries 10 ms apart make about two seconds; a file that does not exist yet reads as empty
  // and is retried.
  for (int i = 0; i < 200; ++i) {
    std::string text = read_file(path);
    const auto end = text.find('\n');
    if (end != std::string::npos) return text.substr(0, end);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

bool process_alive(int pid) {
  // Signal 0 only checks that the id exists and may be signalled; zombies pass this, so the state
  // in /proc/<pid>/stat is read next.
  if (::kill(pid, 0) != 0) return false;
  std::string content;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    content.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    // The stream throws when the process ends while it is read (ESRCH).
    return false;
  }
  // The state letter sits two characters after the last ')', since the command name in parentheses
  // may itself hold ')'; "42 (sh) Z ..." gives 'Z'. Text too short to tell counts as alive.
  auto close = content.rfind(')');
  return close == std::string::npos || content.size() < close + 3 || content[close + 2] != 'Z';
}

bool process_gone_soon(int pid) {
  // At most 100 polls 10 ms apart, about one second.
  for (int i = 0; i < 100 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !process_alive(pid);
}

}  // namespace corvix::testing
