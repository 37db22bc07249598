// Export writers: a job's response as a JSON document, or its rows as a
// spreadsheet (xlsx).
//
// Both replace the output file whole (a temporary file beside it, then a
// rename), so a reader never sees half a file, and make its directory
// first. Both return the PricewellExportResult of what they wrote.
//
// The spreadsheet is written in libxlsxwriter's constant-memory mode: each
// row goes to disk as it is written, so the writer itself holds one row and
// the header at a time, whatever the number of rows. It reads its rows
// through a RowSource, so a caller can hand it a view of a response without
// building the rows first.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvix/pricewell/domain/models.h"
#include "corvix/support/json.h"

namespace corvix::pricewell::exports {

using Json = ::corvix::support::Json;
using domain::PricewellExportResult;

// Rows for the spreadsheet, read by index, each as an ordered list of
// members with distinct keys.
class RowSource {
 public:
  using MemberVisitor = std::function<void(std::string_view key, const Json& value)>;
  virtual ~RowSource() = default;
  virtual std::size_t size() const = 0;
  // Calls `visit` for every member of row `index`, in column order.
  // REQUIRES: index < size().
  virtual void for_each_member(std::size_t index, const MemberVisitor& visit) const = 0;
};

// The rows of a JSON array: an object's members, any other element as one
// member named "value". Holds a reference: `rows` must outlive it.
class JsonRowSource : public RowSource {
 public:
  // `rows` must be an array (std::invalid_argument otherwise).
  explicit JsonRowSource(const Json& rows);
  std::size_t size() const override { return rows_.size(); }
  void for_each_member(std::size_t index, const MemberVisitor& visit) const override;

 private:
  const Json& rows_;
};

// What the file format allows; tests lower them.
struct XlsxLimits {
  std::size_t max_rows_per_sheet = 1'048'576;  // the header row included
  std::size_t max_columns = 16'384;
  std::size_t max_cell_length = 32'767;  // in UTF-16 code units, as Excel counts
};

// Shown at the end of a text that was cut to fit a cell; "N" is the
// original length in characters.
inline constexpr std::string_view CELL_CUT_MARKER_PREFIX = "…[已截断，原文 ";
inline constexpr std::string_view CELL_CUT_MARKER_SUFFIX = " 字符]";
// The last column when the rows have more keys than a sheet has columns:
// the members that did not fit, as compact JSON.
inline constexpr std::string_view OVERFLOW_COLUMN = "_more";
// The sheet that describes the export (scenario, site, parameters, time,
// row count, notes on anything split or cut).
inline constexpr std::string_view INFO_SHEET = "job";

struct XlsxExportOptions {
  std::filesystem::path output_path;
  std::string scenario;  // also names the first sheet
  std::string site;
  std::optional<Json> params;        // the caller's parameters, shown in the info sheet
  std::optional<Json> extra_sheets;  // object: sheet name to an array of rows
  XlsxLimits limits;
  // "Now" for the info sheet; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Writes the spreadsheet: the rows on a sheet named after the scenario, then
// each extra sheet, then INFO_SHEET. A sheet's header is the union of its
// rows' keys in first-seen order; objects and arrays are written as compact
// JSON, numbers as numbers (integers beyond 2^53 and non-finite numbers as
// text, so that no digit is lost), true and false as booleans, null as an
// empty cell; texts as xlsx_cell_text() writes them, so that they read back
// the same. Nothing is refused for its size: a text longer than a cell
// allows is cut and ends with the cut marker; rows beyond a sheet's limit go
// on in continuation sheets ("<name> (2)", ...) that repeat the header; keys
// beyond the column limit go to OVERFLOW_COLUMN; the info sheet notes each
// of these. Sheet names are made valid (at most 31 characters, none of
// []:*?/\, control characters, U+FFFE or U+FFFF, no apostrophe at either end,
// not empty, not "History") and unique ignoring case. Exports may run on
// several threads at once: what the spreadsheet library does on process-wide
// state is serialised. Throws std::invalid_argument for extra sheets that
// are not an object of arrays, std::system_error when the file cannot be
// written and std::runtime_error for a failure of the
// spreadsheet library; the output path is then left as it was.
PricewellExportResult export_rows_to_xlsx(const RowSource& rows, const XlsxExportOptions& options);

struct JsonExportOptions {
  std::filesystem::path output_path;
  std::string scenario;  // the job's scenario and site, which its name and
  std::string site;      // directory already tell; not repeated in the file
};

// Writes the response itself in the pretty JSON layout (two spaces, members
// in their order, no escapes beyond JSON's own, no final line feed). Throws std::invalid_argument, before anything is written, for a
// response that holds a non-finite number, and std::system_error when the
// file cannot be written.
PricewellExportResult export_response_to_json(const Json& response, const JsonExportOptions& options);

// The sheet-name rules above, for one name (uniqueness aside).
std::string valid_sheet_name(std::string_view wanted);

// `text` (valid UTF-8) as a cell must hold it to read back the same: a
// literal "_xHHHH_" (four hexadecimal digits: the format's escape of one
// character, which a spreadsheet program would show as that character) has
// its "_" escaped as "_x005F_"; a character no cell can hold (NUL, U+FFFE,
// U+FFFF) becomes the visible escape "\u0000", "\ufffe" or "\uffff". The
// control characters a cell can hold are escaped by the spreadsheet library.
std::string xlsx_cell_text(std::string_view text);

// `text` when it fits in `max_length` UTF-16 code units, else its longest
// head (whole characters) that fits together with the cut marker, followed
// by the marker.
std::string fit_cell_text(std::string_view text, std::size_t max_length);

}  // namespace corvix::pricewell::exports
