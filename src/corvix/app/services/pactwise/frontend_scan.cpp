// Reading a frontend file as strict UTF-8 in bounded chunks and looking for
// the placeholder markers, so that a file of any size costs the same memory.
#include "corvix/support/regular_file.h"
#include "corvix/support/text.h"
#include "validators.h"

namespace corvix::app::services::pactwise {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;

std::size_t longest_marker() {
  std::size_t n = 0;
  for (std::string_view m : FRONTEND_PLACEHOLDER_MARKERS) n = std::max(n, m.size());
  return n;
}

// Where a trailing, possibly incomplete UTF-8 sequence begins; the end of
// `bytes` when the last sequence is complete (or plainly invalid, which the
// validation then reports).
std::size_t incomplete_tail_start(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return back < length ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

// The offset of the first invalid sequence in `bytes`, if any.
std::optional<std::size_t> first_invalid(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs are by far the most common; skip them quickly.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    bool valid = true;
    support::next_code_point(bytes, pos, &valid);
    if (!valid) return start;
  }
  return std::nullopt;
}

std::string invalid_utf8_description(std::uint64_t offset) {
  return "文件不是有效的 UTF-8 文本（字节偏移 " + std::to_string(offset) + "）";
}

}  // namespace

FrontendScan scan_frontend_file(const std::filesystem::path& path) {
  FrontendScan scan;
  support::RegularFile file = support::RegularFile::open(path);
  if (file.status() != support::RegularFile::Status::kOpen) {
    scan.failure = file.error().message();
    return scan;
  }

  const std::size_t overlap = longest_marker() - 1;
  std::string buffer(kChunkSize, '\0');
  std::string pending;  // an incomplete UTF-8 sequence cut by the chunk end
  std::string window;   // the end of the previous chunk, so markers across the cut are found
  std::uint64_t consumed = 0;  // bytes validated so far
  for (;;) {
    std::error_code error;
    const std::size_t n = file.read_some(buffer.data(), buffer.size(), error);
    if (error) {
      scan.failure = error.message();
      scan.found = {};
      return scan;
    }
    const bool at_end = n == 0;

    std::string data = pending + buffer.substr(0, n);
    const std::size_t cut = at_end ? data.size() : incomplete_tail_start(data);
    if (const auto bad = first_invalid(std::string_view(data).substr(0, cut))) {
      scan.failure = invalid_utf8_description(consumed + *bad);
      scan.found = {};
      return scan;
    }
    consumed += cut;
    pending = data.substr(cut);
    if (at_end) break;

    window.append(buffer, 0, n);
    for (std::size_t m = 0; m < FRONTEND_PLACEHOLDER_MARKERS.size(); ++m)
      if (!scan.found[m] && window.find(FRONTEND_PLACEHOLDER_MARKERS[m]) != std::string::npos) scan.found[m] = true;
    if (window.size() > overlap) window.erase(0, window.size() - overlap);
  }
  return scan;
}

}  // namespace corvix::app::services::pactwise
