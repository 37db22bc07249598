#include "corvix/support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "corvix/support/stop_signals.h"

namespace corvix::support {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

// The mode a new file is created with; the umask narrows it, as for any
// plain write.
mode_t creation_mode(FileAccess access) { return access == FileAccess::ordinary ? 0666 : 0600; }

// The destination's name as the temporary's name holds it: cut (at a
// character's start) so that ".<name>.<random>.tmp" fits the 255 bytes of a
// file name whenever the destination's name does.
std::string temporary_stem(const fs::path& path) {
  constexpr std::size_t kNameMax = 255;
  constexpr std::size_t kRoom = kNameMax - (1 + 1 + 8 + 4);
  std::string stem = path.filename().string();
  if (stem.size() <= kRoom) return stem;
  std::size_t cut = kRoom;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  stem.resize(cut);
  return stem;
}

// Opens a new temporary file beside `path`; a name that is taken already is
// simply drawn again.
int create_temporary(const fs::path& path, fs::path& temporary, FileAccess access) {
  const fs::path dir = path.parent_path();
  const std::string stem = temporary_stem(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = dir / ("." + stem + "." + random_name_part() + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, creation_mode(access));
    if (fd >= 0) return fd;
    if (errno != EEXIST) fail(errno, "cannot create " + temporary.string());
  }
  fail(EEXIST, "no free temporary name beside " + path.string());
}

int create_named_temporary(const fs::path& temporary, FileAccess access) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, creation_mode(access));
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
    // A left-over of a killed writer. unlink() removes a planted link itself;
    // whatever takes the name again meanwhile makes the second open fail.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) break;
  }
  fail(errno, "cannot create " + temporary.string());
}

void write_all(int fd, std::string_view content, const fs::path& temporary) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write " + temporary.string());
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

void create_parent(const fs::path& path) {
  if (path.filename().empty()) fail(EISDIR, "not a file name: " + path.string());
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail(ec.value(), "cannot create directory " + path.parent_path().string());
  }
}

// Runs `fill` with the open temporary file, which must leave it closed
// (fd set to -1), then renames it over `path`. On any failure the temporary
// file is closed if still open and removed.
template <class Fill>
void commit_temporary(const fs::path& path, int fd, const fs::path& temporary, Fill fill) {
  try {
    fill(fd);
    int renamed = 0;
    int rename_error = 0;
    without_stop([&] {
      renamed = ::rename(temporary.c_str(), path.c_str());
      rename_error = errno;
      if (renamed == 0) forget_temporary_file(temporary);
    });
    if (renamed != 0) fail(rename_error, "cannot replace " + path.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    without_stop([&] {
      ::unlink(temporary.c_str());
      forget_temporary_file(temporary);
    });
    throw;
  }
}

// A secret's file is exactly owner read and write: the umask may have
// narrowed the creation mode further. An ordinary file keeps what the umask
// left.
void settle_mode(int fd, FileAccess access, const fs::path& temporary) {
  if (access == FileAccess::owner_only && ::fchmod(fd, 0600) != 0)
    fail(errno, "cannot set the mode of " + temporary.string());
}

// Fills the open temporary file and renames it over `path`; removes it on
// failure.
void replace_through(const fs::path& path, std::string_view content, int fd, const fs::path& temporary,
                     FileAccess access) {
  commit_temporary(path, fd, temporary, [&](int& open_fd) {
    settle_mode(open_fd, access, temporary);
    write_all(open_fd, content, temporary);
    const int closed = ::close(open_fd);
    open_fd = -1;
    if (closed != 0) fail(errno, "cannot write " + temporary.string());
  });
}

// Opens the temporary file with `create` so that a stop ending the command
// removes it.
template <class Create>
int open_registered(const fs::path& temporary, Create create) {
  int fd = -1;
  without_stop([&] {
    fd = create();
    register_temporary_file(temporary);
  });
  return fd;
}

}  // namespace

std::string random_name_part() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out(8, ' ');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

void write_file_atomically(const fs::path& path, std::string_view content, FileAccess access) {
  create_parent(path);
  fs::path temporary;
  const int fd = open_registered(temporary, [&] { return create_temporary(path, temporary, access); });
  replace_through(path, content, fd, temporary, access);
}

void write_file_atomically(const fs::path& path, std::string_view content, std::string_view temporary_name,
                           FileAccess access) {
  create_parent(path);
  const fs::path temporary = path.parent_path() / std::string(temporary_name);
  const int fd = open_registered(temporary, [&] { return create_named_temporary(temporary, access); });
  replace_through(path, content, fd, temporary, access);
}

void replace_file_through_descriptor(const fs::path& path, const std::function<void(int fd)>& write,
                                     FileAccess access) {
  create_parent(path);
  fs::path temporary;
  const int fd = open_registered(temporary, [&] { return create_temporary(path, temporary, access); });
  commit_temporary(path, fd, temporary, [&](int& open_fd) {
    settle_mode(open_fd, access, temporary);
    write(open_fd);
    const int closed = ::close(open_fd);
    open_fd = -1;
    if (closed != 0) fail(errno, "cannot write " + temporary.string());
  });
}

}  // namespace corvix::support
