/*
 * Exercises the Pricewell exporters end to end. Rows go through a RowSource into
 * export_rows_to_xlsx. The workbook is then read back with read_xlsx as JSON (sheets with a name
 * and rows), and its cells, sheet names, limits and job sheet are checked against what was
 * written. Each test works in its own TempDir and fixes the clock through options_for, so the job
 * sheet's exported_at value is the same on every run. Later tests check that a failed or stopped
 * export leaves the old file and no temporaries, and that links swapped in by a second user are
 * not written through. The last test checks that the JSON exporter writes an indented layout and
 * leaves nothing behind when a value is refused.
 */
#include "corvix/pricewell/export.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "corvix/support/stop_signals.h"
#include "testing/fixtures.h"
#include "testing/other_user.h"
#include "testing/xlsx_reader.h"

namespace corvix::pricewell::exports {
namespace {

using corvix::testing::names_in;
using corvix::testing::read_file;
using corvix::testing::read_xlsx;
using corvix::testing::TempDir;
using corvix::testing::write_file;

// A fixed instant, so the exported_at row of the job sheet can be compared as exact text.
const auto kFixedClock = [] { return std::chrono::system_clock::time_point{std::chrono::seconds{1'767'225'600}}; };

// Every export here starts with the same scenario, site and params, so the first rows of the job
// sheet are known; each test changes only the fields it exercises.
XlsxExportOptions options_for(const std::filesystem::path& path) {
  return {.output_path = path, .scenario = "product", .site = "US", .params = Json{{"asin", "B01"}},
          .clock = kFixedClock};
}

// Characters of 4 UTF-8 bytes take two UTF-16 units.
std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  // Continuation bytes (10xxxxxx) add nothing, a lead byte from 0xF0 up starts a 4-byte character
  // worth two units, and any other lead byte counts one; for example, \U0001F600 is F0 9F 98 80,
  // giving 2 + 0 + 0 + 0 = 2.
  for (unsigned char c : text) units += (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1;
  return units;
}

Json sheet(const Json& book, std::size_t index) { return book["sheets"][index]; }

// Keeps the workbook's order, since tests compare it with the expected order, which has the job
// sheet last.
std::vector<std::string> sheet_names(const Json& book) {
  std::vector<std::string> names;
  for (const Json& s : book["sheets"]) names.push_back(s["name"]);
  return names;
}

TEST(XlsxExport, HeaderIsTheUnionOfKeysAndValuesKeepTheirKind) {
  TempDir dir;
  const Json rows = Json::parse(R"([
    {"asin": "B01", "price": 19.99, "tags": ["a", "b"], "meta": {"k": "v", "n": 1}},
    {"title": "集线器\u0001\t\n", "asin": "B02", "prime": true, "missing": null},
    {"big": 12345678901234567890, "huge": -9007199254740993, "exact": 9007199254740991},
    "B0SCALAR"
  ])");
  // NaN cannot appear in JSON text, so it is pushed in after parsing; it is written as the text
  // "NaN".
  Json with_nan = rows;
  with_nan.push_back({{"price", std::numeric_limits<double>::quiet_NaN()}});
  const auto result = export_rows_to_xlsx(JsonRowSource(with_nan), options_for(dir / "out/job.xlsx"));
  EXPECT_EQ(result.path, (dir / "out/job.xlsx").string());
  EXPECT_EQ(result.filename, "job.xlsx");
  EXPECT_EQ(result.format, "xlsx");
  EXPECT_EQ(result.mime_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // A file export carries no url.
  EXPECT_FALSE(result.url);

  const Json book = read_xlsx(dir / "out/job.xlsx");
  // The data sheet takes the scenario's name and the job sheet comes last.
  EXPECT_EQ(sheet_names(book), (std::vector<std::string>{"product", "job"}));
  const Json data = sheet(book, 0)["rows"];
  // The header lists keys in the order they are first seen across all rows, with "value" added for
  // the non-object row; each row below ends at its last filled column.
  EXPECT_EQ(data[0], Json::parse(R"(["asin", "price", "tags", "meta", "title", "prime", "missing", "big", "huge",
                                     "exact", "value"])"));
  // Arrays and objects are written as their JSON text with ", " and ": " separators, not spread
  // over cells.
  EXPECT_EQ(data[1], Json::parse(R"(["B01", 19.99, "[\"a\", \"b\"]", "{\"k\": \"v\", \"n\": 1}"])"));
  // Control characters go in the format's own escaped form and read back as
  // they were.
  EXPECT_EQ(data[2], Json::parse(R"(["B02", null, null, null, "集线器\u0001\t\n", true])"));
  // Integers whose size passes 2^53 - 1 come back as text so no digit is lost, while
  // 9007199254740991, which is exactly 2^53 - 1, stays a number.
  EXPECT_EQ(data[3], Json::parse(R"([null, null, null, null, null, null, null, "12345678901234567890",
                                     "-9007199254740993", 9007199254740991])"));
  // The scalar row fills only the trailing "value" column.
  EXPECT_EQ(data[4], Json::parse(R"([null, null, null, null, null, null, null, null, null, null, "B0SCALAR"])"));
  EXPECT_EQ(data[5], Json::parse(R"([null, "NaN"])"));

  const Json info = sheet(book, 1)["rows"];
  // params is written as its JSON text, and row_count is 5 because every item of with_nan is
  // counted, the scalar one included.
  EXPECT_EQ(info, Json::parse(R"([["field", "value"], ["scenario", "product"], ["site", "US"],
                                  ["params", "{\"asin\": \"B01\"}"], ["exported_at", "2026-01-01T00:00:00+00:00"],
                                  ["row_count", 5]])"));
}

// A cell reads back as the text written: a literal "_x0041_" is not taken
// for the format's escape of "A", a NUL cuts nothing, and what no cell can
// hold (NUL, U+FFFE, U+FFFF, which would make the whole sheet unreadable)
// shows as a visible escape.
TEST(XlsxExport, CellTextReadsBackAsWritten) {
  TempDir dir;
  Json row = Json::object();
  // The key itself is shaped like an escape and must also come back unchanged in the header.
  row["_x0042_"] = "_x0041_, _X004a_, _x005F_ and _x12_";
  // The explicit length 12 keeps the NUL and the bytes after it; a plain literal would stop at the
  // NUL.
  row["nul"] = std::string("before\0after", 12);
  row["noncharacters"] = "x\uFFFEy\uFFFFz";
  row["controls"] = "集\x01线\r器";
  export_rows_to_xlsx(JsonRowSource(Json::array({row})), options_for(dir / "cells.xlsx"));
  const Json data = sheet(read_xlsx(dir / "cells.xlsx"), 0)["rows"];
  EXPECT_EQ(data[0], Json::parse(R"(["_x0042_", "nul", "noncharacters", "controls"])"));
  EXPECT_EQ(data[1], Json::parse(R"(["_x0041_, _X004a_, _x005F_ and _x12_", "before\\u0000after",
                                     "x\\ufffey\\uffffz", "集\u0001线\r器"])"));
  // Each underscore that starts an escape-shaped run is written as _x005F_, the escape for "_", so
  // a reader turns it back into a literal underscore instead of decoding the run.
  EXPECT_EQ(xlsx_cell_text("_x0041__x0042_"), "_x005F_x0041__x005F_x0042_");
}

TEST(XlsxExport, LongTextIsCutWithAMarker) {
  TempDir dir;
  // 40,000 one-byte characters, well past the 32,767-unit cell limit checked below.
  const std::string long_text(40'000, 'x');
  std::string emoji;
  for (int i = 0; i < 20'000; ++i) emoji += "\U0001F600";  // 40,000 UTF-16 units
  const Json rows = Json::array({{{"text", long_text}, {"emoji", emoji}, {"short", "ok"}}});
  export_rows_to_xlsx(JsonRowSource(rows), options_for(dir / "cut.xlsx"));
  const Json book = read_xlsx(dir / "cut.xlsx");
  const std::string cut = sheet(book, 0)["rows"][1][0];
  // Text made of one-unit characters is cut to exactly the limit, marker included.
  EXPECT_EQ(utf16_units(cut), 32'767u);
  // The marker ends the cell and gives the original length.
  EXPECT_TRUE(cut.ends_with("…[已截断，原文 40000 字符]")) << cut.substr(cut.size() - 60);
  EXPECT_TRUE(cut.starts_with(std::string(1000, 'x')));
  const std::string cut_emoji = sheet(book, 0)["rows"][1][1];
  // The original length counts characters (20,000), not the 40,000 UTF-16 units.
  EXPECT_TRUE(cut_emoji.ends_with("…[已截断，原文 20000 字符]"));
  // Emoji are never split, so the cut may stop one unit short of the limit, hence the range.
  EXPECT_LE(utf16_units(cut_emoji), 32'767u);
  EXPECT_GE(utf16_units(cut_emoji), 32'766u);
  EXPECT_EQ(sheet(book, 0)["rows"][1][2], "ok");
  const Json info = sheet(book, 1)["rows"];
  // The job sheet gains a final note row that reports how many cells were cut, two here.
  EXPECT_EQ(info.back()[0], "note");
  EXPECT_NE(info.back()[1].get<std::string>().find("2 个单元格"), std::string::npos);
}

TEST(XlsxExport, FitCellTextCountsUtf16UnitsAndKeepsWholeCharacters) {
  EXPECT_EQ(fit_cell_text("short", 10), "short");
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  // Text exactly at the limit is kept whole, with no marker.
  EXPECT_EQ(fit_cell_text(thirty, 30), thirty);
  EXPECT_EQ(fit_cell_text(thirty, 20), "abcde…[已截断，原文 30 字符]");  // the marker takes 15 units
  const std::string marker = "…[已截断，原文 12 字符]";
  // Twelve emoji take 24 units; the marker for 12 characters also takes 15 units, which leaves 5,
  // and two-unit emoji fit only twice, so one unit goes unused.
  EXPECT_EQ(fit_cell_text("\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
                          "\U0001F600\U0001F600\U0001F600\U0001F600",
                          20),
            "\U0001F600\U0001F600" + marker);
  // When the limit is too small for the marker, the text is cut to the limit with no marker.
  EXPECT_EQ(fit_cell_text(thirty, 5), "abcde");
}

TEST(XlsxExport, RowsBeyondTheSheetLimitGoOnInContinuationSheets) {
  TempDir dir;
  Json rows = Json::array();
  for (int i = 1; i <= 5; ++i) rows.push_back({{"n", i}, {"label", "row " + std::to_string(i)}});
  auto options = options_for(dir / "split.xlsx");
  options.limits.max_rows_per_sheet = 3;  // header and two rows
  // The extra sheet asks for the very name the first continuation sheet takes, to show how the
  // clash is settled.
  options.extra_sheets = Json{{"product (2)", Json::array({{{"x", 1}}})}};
  export_rows_to_xlsx(JsonRowSource(rows), options);
  const Json book = read_xlsx(dir / "split.xlsx");
  // Five rows at two per sheet fill three sheets (rows 1–2, 3–4 and 5); the continuation sheets
  // take " (n)" suffixes in turn, so the extra sheet is renamed "product (2) (2)" and placed after
  // them.
  EXPECT_EQ(sheet_names(book),
            (std::vector<std::string>{"product", "product (2)", "product (3)", "product (2) (2)", "job"}));
  // Every continuation sheet repeats the header.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sheet(book, i)["rows"][0], Json::parse(R"(["n", "label"])"));
  // The reader's row_count includes the header, so a full sheet shows the limit of 3.
  EXPECT_EQ(sheet(book, 0)["row_count"], 3);
  EXPECT_EQ(sheet(book, 2)["rows"], Json::parse(R"([["n", "label"], [5, "row 5"]])"));
  EXPECT_EQ(sheet(book, 3)["rows"], Json::parse(R"([["x"], [1]])"));
  // The job sheet's last row is a note that reports the split into 3 sheets.
  const Json note = sheet(book, 4)["last_row"];
  EXPECT_EQ(note[0], "note");
  EXPECT_NE(note[1].get<std::string>().find("已拆分为 3 个工作表"), std::string::npos);
}

TEST(XlsxExport, KeysBeyondTheColumnLimitGoToTheOverflowColumn) {
  TempDir dir;
  const Json rows = Json::parse(R"([{"a": 1, "b": 2, "c": 3}, {"d": [4], "a": 5}])");
  auto options = options_for(dir / "wide.xlsx");
  // With a limit of 3, two columns hold keys and the third is the overflow column "_more".
  options.limits.max_columns = 3;
  export_rows_to_xlsx(JsonRowSource(rows), options);
  const Json data = sheet(read_xlsx(dir / "wide.xlsx"), 0)["rows"];
  // Keys first seen after the limit (c, then d) go into "_more" as a JSON object of that row's
  // values, while the second row's a still lands in its own column.
  EXPECT_EQ(data, Json::parse(R"([["a", "b", "_more"], [1, 2, "{\"c\": 3}"], [5, null, "{\"d\": [4]}"]])"));
}

TEST(XlsxExport, SheetNamesAreMadeValidAndUnique) {
  struct Case {
    std::string wanted;
    std::string valid;
  };
  // Forbidden characters, tabs and noncharacters become underscores, enclosing apostrophes are
  // stripped, an empty result becomes "Sheet", "history" gets a trailing underscore, and names are
  // cut to 31 characters, each CJK character counting as one.
  const Case cases[] = {
      {"a/b:c*d?e[f]g\\h", "a_b_c_d_e_f_g_h"},
      {"'quoted'", "quoted"},
      {"''", "Sheet"},
      {"", "Sheet"},
      {"history", "history_"},
      {"tab\there", "tab_here"},
      {"non\uFFFEcharacters\uFFFF", "non_characters_"},
      {std::string(40, 'n'), std::string(31, 'n')},
      {"类目" + std::string(40, 'x'), "类目" + std::string(29, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_sheet_name(c.wanted), c.valid) << c.wanted;

  TempDir dir;
  auto options = options_for(dir / "names.xlsx");
  // "Offers" against the extra sheet "offers" shows that clashes are found regardless of case.
  options.scenario = "Offers";
  options.extra_sheets = Json::object();
  (*options.extra_sheets)["offers"] = Json::array();
  (*options.extra_sheets)[std::string(31, 'z')] = Json::array();
  (*options.extra_sheets)[std::string(32, 'z')] = Json::array();
  (*options.extra_sheets)["JOB"] = Json::array();
  export_rows_to_xlsx(JsonRowSource(Json::array()), options);
  // The 32-character name is cut to 31, which clashes with the existing 31-character name, so it
  // is cut to 27 to make room for " (2)"; "JOB" takes the job sheet's name first, so the job sheet
  // becomes "job (2)".
  EXPECT_EQ(sheet_names(read_xlsx(dir / "names.xlsx")),
            (std::vector<std::string>{"Offers", "offers (2)", std::string(31, 'z'), std::string(27, 'z') + " (2)",
                                      "JOB", "job (2)"}));
}

TEST(XlsxExport, FailureLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  write_file(dir / "job.xlsx", "old");
  auto options = options_for(dir / "job.xlsx");
  // An extra sheet whose value is not a list of rows is refused.
  options.extra_sheets = Json{{"bad", "not rows"}};
  EXPECT_THROW(export_rows_to_xlsx(JsonRowSource(Json::array()), options), std::invalid_argument);
  options.extra_sheets.reset();
  // A limit of one row per sheet is refused as well.
  options.limits.max_rows_per_sheet = 1;
  EXPECT_THROW(export_rows_to_xlsx(JsonRowSource(Json::array()), options), std::invalid_argument);
  EXPECT_EQ(read_file(dir / "job.xlsx"), "old");
  // Neither failure touched the old file or left a temporary beside it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"job.xlsx"});
  options.limits = {};
  export_rows_to_xlsx(JsonRowSource(Json::array({{{"a", 1}}})), options);
  // A successful export replaces the old file under its own name and still leaves nothing else
  // behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"job.xlsx"});
  EXPECT_EQ(sheet(read_xlsx(dir / "job.xlsx"), 0)["rows"], Json::parse(R"([["a"], [1]])"));
}

// Runs `hook` once, when the writer first reads a row: by then the files it
// writes the workbook through exist.
class HookedRows : public RowSource {
 public:
  HookedRows(const Json& rows, std::function<void()> hook) : rows_(rows), hook_(std::move(hook)) {}
  std::size_t size() const override { return rows_.size(); }
  void for_each_member(std::size_t index, const MemberVisitor& visit) const override {
    // std::exchange clears hook_ before calling it, so the hook runs at most once even when it
    // reads rows itself or the writer visits again; hook_ is mutable so that this can happen
    // inside a const method.
    if (hook_) std::exchange(hook_, nullptr)();
    rows_.for_each_member(index, visit);
  }

 private:
  JsonRowSource rows_;
  mutable std::function<void()> hook_;
};

// libxlsxwriter opens the workbook's file by name when it closes it. A second
// user who may write the export's directory swaps every entry there for a
// link to a file of the operator's while the export is written: that file
// stays as it was, and the export is the whole workbook.
TEST(XlsxExport, ASecondUserSwappingItsFilesForLinksOverwritesNothing) {
  // Empty when the test cannot act as another user.
  const auto other = corvix::testing::other_user();
  if (!other) GTEST_SKIP() << "needs root to act as a second user";
  TempDir dir;
  // The parent is 0755, so the second user cannot change entries beside the key, while shared is
  // 0777, so that user can rename and link entries there.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto shared = dir / "shared";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms(0777));
  write_file(dir / "key", "the operator's key");
  // With 0600 only the operator can write the key, so any change to it would have come through the
  // export following a link.
  std::filesystem::permissions(dir / "key", std::filesystem::perms(0600));

  const Json rows = Json::parse(R"([{"asin": "B01"}])");
  int swapped = -1;
  const HookedRows hooked(rows, [&] {
    // Made here: the other user's process only makes system calls.
    std::vector<std::pair<std::string, std::string>> moves;
    // Each entry present when the first row is read is planned as a move to name~ plus a link to
    // the key under the old name.
    for (const auto& name : names_in(shared)) moves.emplace_back((shared / name).string(), (shared / (name + "~")).string());
    const std::string key = (dir / "key").string();
    // The callback's result comes back: 0 when every entry was swapped, 1 when a rename or symlink
    // failed, and 2 when there was nothing to swap.
    swapped = corvix::testing::run_as(*other, [&] {
      for (const auto& [from, to] : moves)
        if (::rename(from.c_str(), to.c_str()) != 0 || ::symlink(key.c_str(), from.c_str()) != 0) return 1;
      return moves.empty() ? 2 : 0;
    });
  });
  export_rows_to_xlsx(hooked, options_for(shared / "job.xlsx"));
  // 0 shows the swap really happened, so the checks below mean something.
  EXPECT_EQ(swapped, 0);
  EXPECT_TRUE(read_file(dir / "key") == "the operator's key") << "the export went into the key file";
  // The export still holds the whole workbook.
  EXPECT_EQ(sheet(read_xlsx(shared / "job.xlsx"), 0)["rows"], Json::parse(R"([["asin"], ["B01"]])"));
}

// A stop (Ctrl-C, SIGTERM) while the workbook is written leaves nothing of
// it beside the export.
TEST(XlsxExport, AStopWhileTheWorkbookIsWrittenLeavesNothingBehind) {
  TempDir dir;
  const Json rows = Json::parse(R"([{"asin": "B01"}])");
  // The block runs in a forked child; SIGTERM is reset to its default action and unblocked, so
  // StopOnSignals alone decides what a SIGTERM does.
  EXPECT_EXIT(
      {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        ::signal(SIGTERM, SIG_DFL);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        const support::StopOnSignals stop;
        const HookedRows hooked(rows, [] {
          ::kill(::getpid(), SIGTERM);
          // The hook signals its own process and then waits forever, so only the stop handling can
          // end the child, which must exit with 128 + SIGTERM and print "stopped by signal".
          for (;;) ::pause();
        });
        export_rows_to_xlsx(hooked, options_for(dir / "job.xlsx"));
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "stopped by signal");
  // The directory is empty afterwards, with neither the workbook nor any temporary left.
  EXPECT_TRUE(names_in(dir.path()).empty()) << names_in(dir.path()).front();
}

TEST(JsonExport, WritesTheResponseInThePrettyLayout) {
  TempDir dir;
  const Json response = Json::parse(R"({"products": [{"asin": "B01", "title": "集线器"}], "tokensLeft": 5})");
  const auto result = export_response_to_json(response, {.output_path = dir / "j/job.json", .scenario = "product",
                                                         .site = "US"});
  EXPECT_EQ(result.path, (dir / "j/job.json").string());
  EXPECT_EQ(result.filename, "job.json");
  EXPECT_EQ(result.format, "json");
  EXPECT_EQ(result.mime_type, "application/json");
  EXPECT_EQ(read_file(dir / "j/job.json"),
            "{\n  \"products\": [\n    {\n      \"asin\": \"B01\",\n      \"title\": \"集线器\"\n    }\n  ],\n"
            "  \"tokensLeft\": 5\n}");

  // Infinity has no JSON form, so the export is refused.
  const Json bad = {{"price", std::numeric_limits<double>::infinity()}};
  EXPECT_THROW(export_response_to_json(bad, {.output_path = dir / "j/job.json"}), std::invalid_argument);
  // The file from the first export is left as it was.
  EXPECT_EQ(read_file(dir / "j/job.json").substr(0, 1), "{");
  EXPECT_THROW(export_response_to_json(bad, {.output_path = dir / "new/job.json"}), std::invalid_argument);
  // On a refused value, the missing parent directory is not created.
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

}  // namespace
}  // namespace corvix::pricewell::exports
