// The managed block of data-spec.md: the one part of that document this
// system owns, between two marker lines; people own everything else.
//
// The block is found by its end marker: the first end marker that has a
// start marker before it, together with the nearest start marker before that
// end marker. Text outside that pair is kept, stray markers included. Pairing
// the end marker with the *nearest* start marker matters when a file holds a
// start marker without an end marker: the first export appends a new block
// after that text, and the next export must replace only the appended block,
// not everything from the orphan marker on (which would delete whatever
// people wrote after it). Likewise an end marker standing before every start
// marker never pairs, so a file with reversed markers gets one appended block
// that later exports replace, rather than a new block on every export.
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/paths.h"
#include "corvix/support/atomic_file.h"
#include "corvix/support/regular_file.h"
#include "corvix/support/text.h"

namespace corvix::app::services::migration {
namespace {

namespace fs = std::filesystem;

struct Span {
  std::size_t start = std::string::npos;  // where the start marker begins
  std::size_t end = std::string::npos;    // just after the end marker
};

Span find_block(const std::string& text, std::string_view start_marker, std::string_view end_marker) {
  for (std::size_t at = text.find(end_marker); at != std::string::npos; at = text.find(end_marker, at + 1)) {
    if (at < start_marker.size()) continue;  // no room for a start marker before it
    const std::size_t start = text.rfind(start_marker, at - start_marker.size());
    if (start != std::string::npos) return {start, at + end_marker.size()};
  }
  return {};
}

// The existing text, line ends made line feeds; empty when there is no file.
// The text ends up in a tracked document, so it is never read through a
// final symbolic link (a link to a private file would copy that file into
// the document), and a FIFO or a device in its place is refused without
// being waited on or read.
std::string existing_text(const fs::path& path) {
  try {
    const std::string bytes = support::read_regular_file(path);
    if (!support::is_valid_utf8(bytes))
      throw std::system_error(EILSEQ, std::generic_category(), "not valid UTF-8: " + path.string());
    return support::normalize_newlines(bytes);
  } catch (const std::system_error& error) {
    if (error.code().value() == ENOENT) return "";
    throw;
  }
}

}  // namespace

void MigrationService::_write_managed_text(const fs::path& path, std::string_view content,
                                           std::string_view start_marker, std::string_view end_marker) {
  if (start_marker.empty() || end_marker.empty()) throw std::invalid_argument("markers must not be empty");
  const std::string block =
      std::string(start_marker) + "\n" + support::trim_right(content) + "\n" + std::string(end_marker) + "\n";
  const std::string text = existing_text(path);

  std::string updated;
  const Span span = find_block(text, start_marker, end_marker);
  if (span.start != std::string::npos) {
    std::size_t after = span.end;
    while (after < text.size() && (text[after] == '\n' || text[after] == '\r')) ++after;
    updated = support::trim_right(std::string_view(text).substr(0, span.start)) + "\n\n" + block + text.substr(after);
  } else if (!support::trim(text).empty()) {
    updated = support::trim_right(text) + "\n\n" + block;
  } else {
    updated = "# 真实数据规格\n\n" + block;
  }
  _write_text(path, updated);
}

}  // namespace corvix::app::services::migration
