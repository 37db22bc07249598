#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corvix/pricewell/export.h"
#include "corvix/pricewell/time.h"
#include "corvix/support/atomic_file.h"
#include "corvix/support/json_text.h"
#include "corvix/support/stop_signals.h"
#include "corvix/support/text.h"
#include "export_result.h"

namespace corvix::pricewell::exports {
namespace {

namespace fs = std::filesystem;

// Whole numbers a spreadsheet number holds exactly.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

void check(lxw_error error, const char* what) {
  if (error != LXW_NO_ERROR) throw std::runtime_error(std::string("xlsx: ") + what + ": " + lxw_strerror(error));
}

// What libxlsxwriter does on process-wide state: it names the temporary
// files of a sheet with a random part whose seed is a bare static, and stamps
// the workbook's creation time through gmtime() and its one shared buffer.
// Two workbooks made on two threads at once race there, so adding a sheet and
// closing a workbook hold this lock; writing cells, most of the work, does
// not.
std::mutex& library_state_mutex() {
  static std::mutex mutex;
  return mutex;
}

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

// libxlsxwriter writes the workbook to a file it opens by name when the
// workbook closes, following a link. That name lies in a directory made for
// this one export beside it (mode 0700: only this user may place anything in
// it) and is reached through the directory's open descriptor, so that no
// one who may write the export's directory can swap the file or the
// directory for a link. The finished file is renamed over the export
// relative to the descriptors held, never by a name looked up again.
class PrivateWorkDir {
 public:
  explicit PrivateWorkDir(const fs::path& export_path) : export_path_(export_path) {
    const fs::path parent = export_path.parent_path();
    parent_fd_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd_ < 0) fail(errno, "cannot open the directory of " + export_path.string());
    for (int attempt = 0;; ++attempt) {
      name_ = ".corvix-xlsx-" + support::random_name_part();
      int made = -1;
      int err = 0;
      support::without_stop([&] {
        made = ::mkdirat(parent_fd_, name_.c_str(), 0700);
        err = errno;
        if (made == 0) support::register_temporary_file(parent / name_);
      });
      if (made == 0) break;
      if (err != EEXIST || attempt == 99) {
        ::close(parent_fd_);
        fail(err, "cannot create a work directory beside " + export_path.string());
      }
    }
    made_ = true;
    fd_ = ::openat(parent_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      const int err = fd_ < 0 ? errno : EPERM;
      release();
      fail(err, "the work directory beside " + export_path.string() + " was replaced");
    }
    // Through /proc the name goes by the descriptor; without /proc, by the
    // directory's path, which is as safe as the directories above it.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_);
    struct stat seen {};
    dir_path_ = ::stat(by_descriptor.c_str(), &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino
                    ? by_descriptor
                    : (parent / name_).string();
    // A stop removes the workbook by the same way in, so never through a
    // link put in the directory's place.
    support::without_stop([&] { support::register_temporary_file(file_path()); });
  }
  PrivateWorkDir(const PrivateWorkDir&) = delete;
  PrivateWorkDir& operator=(const PrivateWorkDir&) = delete;
  ~PrivateWorkDir() { release(); }

  // Where libxlsxwriter writes the workbook and keeps its own temporaries.
  const std::string& dir_path() const { return dir_path_; }
  std::string file_path() const { return dir_path_ + "/" + export_path_.filename().string(); }

  // Puts the written workbook in place of the export.
  void commit() {
    const std::string file = export_path_.filename().string();
    int renamed = -1;
    int err = 0;
    support::without_stop([&] {
      renamed = ::renameat(fd_, file.c_str(), parent_fd_, file.c_str());
      err = errno;
      if (renamed == 0) support::forget_temporary_file(file_path());
    });
    if (renamed != 0) fail(err, "cannot replace " + export_path_.string());
  }

 private:
  // Removes what is left: the workbook when it was not put in place, then
  // the directory, if its name still holds it (one moved away stays where
  // it went).
  void release() {
    if (made_) {
      support::without_stop([&] {
        if (fd_ >= 0) ::unlinkat(fd_, export_path_.filename().c_str(), 0);
        ::unlinkat(parent_fd_, name_.c_str(), AT_REMOVEDIR);
        if (!dir_path_.empty()) support::forget_temporary_file(file_path());
        support::forget_temporary_file(export_path_.parent_path() / name_);
      });
      made_ = false;
    }
    if (fd_ >= 0) ::close(fd_);
    if (parent_fd_ >= 0) ::close(parent_fd_);
    fd_ = parent_fd_ = -1;
  }

  fs::path export_path_;
  int parent_fd_ = -1;
  int fd_ = -1;
  bool made_ = false;
  std::string name_;
  std::string dir_path_;
};

struct WorkbookFree {
  void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};

// Sheet names, unique regardless of case as Excel requires.
class SheetNames {
 public:
  std::string add(std::string_view wanted) {
    const std::string base = valid_sheet_name(wanted);
    if (taken_.insert(support::unicode_lower(base)).second) return base;
    for (int n = 2;; ++n) {
      const std::string suffix = " (" + std::to_string(n) + ")";
      std::string head = base;
      while (!head.empty() && valid_sheet_name(head + suffix) != head + suffix) {
        std::size_t cut = head.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
        head.erase(cut);
      }
      const std::string candidate = valid_sheet_name(head + suffix);
      if (taken_.insert(support::unicode_lower(candidate)).second) return candidate;
    }
  }

 private:
  std::unordered_set<std::string> taken_;
};

class WorkbookWriter {
 public:
  WorkbookWriter(lxw_workbook* workbook, const XlsxLimits& limits) : workbook_(workbook), limits_(limits) {
    if (limits_.max_rows_per_sheet < 2 || limits_.max_columns < 2 || limits_.max_cell_length < 1)
      throw std::invalid_argument("xlsx limits leave no room for data");
    bold_ = workbook_add_format(workbook_);
    format_set_bold(bold_);
  }

  // Writes one table over as many sheets as its rows need; returns the name
  // of its first sheet.
  std::string write_table(std::string_view wanted_name, const RowSource& rows) {
    // The header must be known before the first row goes to disk.
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::size_t> column_of;
    for (std::size_t i = 0; i < rows.size(); ++i)
      rows.for_each_member(i, [&](std::string_view key, const Json&) {
        if (column_of.find(std::string(key)) == column_of.end()) {
          column_of.emplace(std::string(key), keys.size());
          keys.emplace_back(key);
        }
      });
    const bool overflow = keys.size() > limits_.max_columns;
    const std::size_t plain_columns = overflow ? limits_.max_columns - 1 : keys.size();

    const std::size_t per_sheet = limits_.max_rows_per_sheet - 1;
    const std::size_t sheet_count = rows.size() == 0 ? 1 : (rows.size() + per_sheet - 1) / per_sheet;
    std::vector<std::string> sheet_names;
    const std::size_t cuts_before = cut_cells_;
    std::vector<std::pair<std::string, std::size_t>> predicted;  // the key order of the previous row
    for (std::size_t s = 0; s < sheet_count; ++s) {
      const std::string name =
          s == 0 ? names_.add(wanted_name) : names_.add(sheet_names[0] + " (" + std::to_string(s + 1) + ")");
      sheet_names.push_back(name);
      lxw_worksheet* sheet = add_sheet(name);
      if (sheet == nullptr) throw std::runtime_error("xlsx: cannot add the sheet " + name);
      for (std::size_t c = 0; c < plain_columns; ++c) write_text(sheet, 0, c, keys[c], bold_);
      if (overflow) write_text(sheet, 0, plain_columns, std::string(OVERFLOW_COLUMN), bold_);
      worksheet_freeze_panes(sheet, 1, 0);

      const std::size_t first = s * per_sheet;
      const std::size_t last = std::min(rows.size(), first + per_sheet);
      for (std::size_t i = first; i < last; ++i) {
        const auto row = static_cast<lxw_row_t>(i - first + 1);
        std::size_t position = 0;
        Json spilled = Json::object();
        rows.for_each_member(i, [&](std::string_view key, const Json& value) {
          std::size_t column;
          if (position < predicted.size() && predicted[position].first == key) {
            column = predicted[position].second;
          } else {
            column = column_of.find(std::string(key))->second;
            if (position < predicted.size()) {
              predicted[position] = {std::string(key), column};
            } else {
              predicted.emplace_back(std::string(key), column);
            }
          }
          ++position;
          if (column < plain_columns) {
            write_value(sheet, row, column, value);
          } else {
            spilled[std::string(key)] = value;
          }
        });
        if (overflow && !spilled.empty()) write_value(sheet, row, plain_columns, spilled);
      }
    }

    if (sheet_count > 1) {
      std::string list;
      for (const auto& name : sheet_names) list += (list.empty() ? "" : "、") + name;
      notes_.push_back("工作表 " + sheet_names[0] + " 共 " + std::to_string(rows.size()) +
                       " 行，超过单个工作表的行数上限，已拆分为 " + std::to_string(sheet_count) + " 个工作表：" + list);
    }
    if (overflow)
      notes_.push_back("工作表 " + sheet_names[0] + " 共 " + std::to_string(keys.size()) + " 列，超过列数上限；其余 " +
                       std::to_string(keys.size() - plain_columns) + " 列以 JSON 写入 " + std::string(OVERFLOW_COLUMN) +
                       " 列");
    if (cut_cells_ > cuts_before)
      notes_.push_back("工作表 " + sheet_names[0] + " 中有 " + std::to_string(cut_cells_ - cuts_before) +
                       " 个单元格内容超过长度上限，已截断并加注标记");
    return sheet_names[0];
  }

  void write_info(const XlsxExportOptions& options, std::size_t row_count, std::string_view clock_text) {
    lxw_worksheet* sheet = add_sheet(names_.add(INFO_SHEET));
    if (sheet == nullptr) throw std::runtime_error("xlsx: cannot add the info sheet");
    lxw_row_t row = 0;
    const auto line = [&](const std::string& field, const Json& value) {
      write_text(sheet, row, 0, field, row == 0 ? bold_ : nullptr);
      write_value(sheet, row, 1, value);
      ++row;
    };
    line("field", "value");
    line("scenario", options.scenario);
    line("site", options.site);
    line("params", options.params ? *options.params : Json(nullptr));
    line("exported_at", std::string(clock_text));
    line("row_count", row_count);
    for (const auto& note : notes_) line("note", note);
  }

 private:
  lxw_worksheet* add_sheet(const std::string& name) {
    const std::lock_guard<std::mutex> lock(library_state_mutex());
    return workbook_add_worksheet(workbook_, name.c_str());
  }

  void write_text(lxw_worksheet* sheet, lxw_row_t row, std::size_t column, const std::string& text,
                  lxw_format* format = nullptr) {
    const std::string cell =
        xlsx_cell_text(support::is_valid_utf8(text) ? text : support::decode_utf8_lossy(text));
    std::string fitted = fit_cell_text(cell, limits_.max_cell_length);
    if (fitted.size() != cell.size()) ++cut_cells_;
    check(worksheet_write_string(sheet, row, static_cast<lxw_col_t>(column), fitted.c_str(), format), "string");
  }

  void write_value(lxw_worksheet* sheet, lxw_row_t row, std::size_t column, const Json& value) {
    const auto col = static_cast<lxw_col_t>(column);
    switch (value.type()) {
      case Json::value_t::null:
        return;
      case Json::value_t::boolean:
        check(worksheet_write_boolean(sheet, row, col, value.get<bool>(), nullptr), "boolean");
        return;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: {
        const double as_double = value.get<double>();
        if (std::fabs(as_double) < kExactIntegerLimit) {
          check(worksheet_write_number(sheet, row, col, as_double, nullptr), "number");
        } else {
          write_text(sheet, row, column, value.dump());
        }
        return;
      }
      case Json::value_t::number_float: {
        const double number = value.get<double>();
        if (std::isfinite(number)) {
          check(worksheet_write_number(sheet, row, col, number, nullptr), "number");
        } else {
          write_text(sheet, row, column, support::format_double(number));
        }
        return;
      }
      case Json::value_t::string:
        write_text(sheet, row, column, value.get_ref<const std::string&>());
        return;
      default:
        write_text(sheet, row, column, support::dump_compact(value));
        return;
    }
  }

  lxw_workbook* workbook_;
  XlsxLimits limits_;
  lxw_format* bold_ = nullptr;
  SheetNames names_;
  std::vector<std::string> notes_;
  std::size_t cut_cells_ = 0;
};

}  // namespace

PricewellExportResult export_rows_to_xlsx(const RowSource& rows, const XlsxExportOptions& options) {
  if (options.extra_sheets && !options.extra_sheets->is_null()) {
    if (!options.extra_sheets->is_object()) throw std::invalid_argument("extra_sheets must be an object");
    for (const auto& [name, sheet_rows] : options.extra_sheets->items())
      if (!sheet_rows.is_array()) throw std::invalid_argument("extra sheet " + name + " must be an array of rows");
  }
  const fs::path path = fs::absolute(options.output_path);
  const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  const std::string exported_at = time::utc_iso(std::chrono::floor<std::chrono::seconds>(now));
  fs::create_directories(path.parent_path());

  PrivateWorkDir work(path);
  const std::string workbook_path = work.file_path();
  lxw_workbook_options workbook_options{};
  workbook_options.constant_memory = LXW_TRUE;
  // libxlsxwriter keeps each sheet in a temporary file until it closes the
  // workbook; beside the export they are on the disk that must hold it.
  workbook_options.tmpdir = const_cast<char*>(work.dir_path().c_str());
  // Past 4 GB the zip container needs its 64-bit form.
  workbook_options.use_zip64 = rows.size() > 2'000'000 ? LXW_TRUE : LXW_FALSE;
  std::unique_ptr<lxw_workbook, WorkbookFree> workbook(workbook_new_opt(workbook_path.c_str(), &workbook_options));
  if (!workbook) throw std::runtime_error("xlsx: cannot start a workbook for " + path.string());
  WorkbookWriter writer(workbook.get(), options.limits);
  writer.write_table(options.scenario, rows);
  if (options.extra_sheets && options.extra_sheets->is_object())
    for (const auto& [name, sheet_rows] : options.extra_sheets->items())
      writer.write_table(name, JsonRowSource(sheet_rows));
  writer.write_info(options, rows.size(), exported_at);
  // Closing writes the file and frees the workbook, whether it succeeds or not.
  lxw_error closed = LXW_NO_ERROR;
  {
    const std::lock_guard<std::mutex> lock(library_state_mutex());
    closed = workbook_close(workbook.release());
  }
  check(closed, "close");
  work.commit();

  return export_result_for(path, "xlsx", domain::XLSX_MIME_TYPE);
}

}  // namespace corvix::pricewell::exports
