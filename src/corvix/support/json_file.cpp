/*
 * Writes a JSON value to a file. It first rejects NaN and infinities, then streams the pretty text
 * piece by piece into the descriptor that the atomic replacement hands over. PieceFile lives only
 * inside that callback and borrows both the descriptor and the path.
 */
#include "corvix/support/json_file.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "corvix/support/atomic_file.h"
#include "corvix/support/json_text.h"

namespace corvix::support {
namespace {

// Reads errno when it throws, so it must run straight after the failing system call.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Writes the pieces of the text to the temporary file's descriptor.
class PieceFile {
 public:
  PieceFile(int fd, const std::filesystem::path& path) : fd_(fd), path_(path) {}

  void append(std::string_view piece) {
    while (!piece.empty()) {
      // A short write leaves the rest of the piece for the next pass. EINTR retries without
      // advancing.
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot write " + path_.string());
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  const std::filesystem::path& path_;
};

}  // namespace

bool json_has_non_finite_number(const Json& value) {
  // An explicit stack of pointers stands in for recursion, so deep nesting cannot exhaust the call
  // stack. Children are visited last first, which does not change the answer.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_number_float()) {
      // Only floating-point values can be non-finite. Integers and big-integer binary values are
      // passed over.
      if (!std::isfinite(v->get<double>())) return true;
    } else if (v->is_structured()) {
      for (const auto& child : *v) pending.push_back(&child);
    }
  }
  return false;
}

void write_json_file(const std::filesystem::path& path, const Json& value, FileAccess access) {
  // Checked before replace_file_through_descriptor, so a rejected value leaves the destination and
  // its directory untouched.
  if (json_has_non_finite_number(value))
    throw std::invalid_argument("cannot write " + path.string() + ": JSON has no text for NaN or an infinite number");
  // In pieces: the text of a large record (a job's rows) is never held whole.
  replace_file_through_descriptor(path, [&](int fd) {
    PieceFile file(fd, path);
    dump_pretty_to(value, [&](std::string_view piece) { file.append(piece); });
  }, access);
}

}  // namespace corvix::support
