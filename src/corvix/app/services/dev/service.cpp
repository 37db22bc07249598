/*
 * Provides the helpers shared by the dev service, plus its construction and interrupt checks.
 * raise throws AppProjectError, and raise_from nests the exception currently being handled inside
 * it. Paths are turned into lossily decoded text and resolved after expanding the user prefix.
 * File kinds come from stat, which follows links, or lstat, which does not. The constructor
 * supplies a default DevSystem and std::cout when none are given. pause brackets every sleep with
 * interrupt checks.
 */
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <string>

#include "corvix/app/services/dev.h"
#include "corvix/app/services/dev/internal.h"
#include "corvix/support/path_resolution.h"
#include "corvix/support/text.h"

namespace corvix::app::services::dev {

namespace internal {

void raise(const std::string& code, const std::string& message, domain::ErrorExtras extras) {
  throw domain::AppProjectError(code, message, std::move(extras));
}

void raise_from(const std::string& code, const std::string& message, domain::ErrorExtras extras) {
  // Must be called from inside a catch block for the nesting to carry the cause.
  std::throw_with_nested(domain::AppProjectError(code, message, std::move(extras)));
}

std::string path_text(const std::filesystem::path& path) { return support::decode_utf8_lossy(path.string()); }

// The user prefix is expanded first. When resolve_path fails, the fallback is the absolute,
// lexically normalised path; an error from absolute is ignored.
std::filesystem::path resolve_user_path(const std::filesystem::path& path) {
  const std::filesystem::path expanded = support::expand_user(path);
  std::error_code error;
  if (auto result = support::resolve_path(expanded, error)) return *result;
  return std::filesystem::absolute(expanded, error).lexically_normal();
}

namespace {

// The file type of `path` (links followed), 0 when nothing is there.
mode_t file_type(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & S_IFMT;
  // These errno values mean nothing usable is there, giving 0. Any other failure, such as EACCES,
  // is thrown rather than read as absence.
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG || errno == EINVAL) return 0;
  throw std::system_error(errno, std::generic_category(), "cannot examine " + path_text(path));
}

}  // namespace

bool is_existing_directory(const std::filesystem::path& path) { return file_type(path) == S_IFDIR; }

bool is_existing_regular_file(const std::filesystem::path& path) { return file_type(path) == S_IFREG; }

bool is_symbolic_link(const std::filesystem::path& path) {
  struct stat st;
  // lstat examines the link itself. Any lstat failure, a missing path included, counts as not a
  // link.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void refuse_symbolic_link(const std::filesystem::path& path) {
  if (is_symbolic_link(path)) raise("APP-DEV-STATE", "本地开发状态路径不能是符号链接：" + path_text(path));
}

}  // namespace internal

DevInterrupted::DevInterrupted(int signal)
    : std::runtime_error("interrupted by signal " + std::to_string(signal)), signal_(signal) {}

// Defaults: a new DevSystem when none is supplied, std::cout when no output stream is given.
DevService::DevService(DevServiceOptions options)
    : system(options.system ? std::move(options.system) : std::make_shared<DevSystem>()),
      python(options.python),
      output(options.output ? *options.output : std::cout),
      child_stdout(options.child_stdout) {}

DevService::~DevService() = default;

void DevService::throw_if_interrupted() {
  if (const int signal = system->interruption()) throw DevInterrupted(signal);
}

// Checking on both sides means an interrupt that arrives during the sleep is raised as soon as the
// sleep returns.
void DevService::pause(std::chrono::duration<double> duration) {
  throw_if_interrupted();
  system->sleep_for(duration);
  throw_if_interrupted();
}

}  // namespace corvix::app::services::dev
