// Small worlds for tests: temporary directories, executable scripts, and
// scoped changes to the process environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvix::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The permission bits of a file (mode & 07777).
unsigned mode_of(const std::filesystem::path& path);

// Writes an executable shell script ("#!/bin/sh" plus `body`).
void write_script(const std::filesystem::path& path, const std::string& body);

// Sets (or, with nullopt, unsets) a process environment variable for the
// lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the process's umask for the lifetime of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

// Waits up to two seconds for `path` to hold a whole line (ending in a line
// feed) and returns it without the line feed; the empty text when none came.
std::string wait_for_line(const std::filesystem::path& path);

// True when a process with this id still exists (zombies excluded).
bool process_alive(int pid);

// Waits up to a second for the process to be gone; true when it is.
bool process_gone_soon(int pid);

}  // namespace corvix::testing
