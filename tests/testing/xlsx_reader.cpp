/*
 * Runs a Python snippet that loads the workbook with openpyxl and prints every sheet as JSON, then
 * parses that output into a Json value. A failing interpreter fails the current test and yields
 * null.
 */
#include "testing/xlsx_reader.h"

#include <gtest/gtest.h>

#include "corvix/support/json_reader.h"
#include "corvix/support/process.h"

namespace corvix::testing {
namespace {

// The script scans every row, so row_count and last_row cover the whole sheet, but it keeps only
// the first `limit` rows. A negative limit keeps them all, and the C++ side passes -1 when
// max_rows is absent. Cell values that are not text, bool, number or empty, such as dates, become
// strings through str().
constexpr const char* kScript = R"PY(
import json, sys, openpyxl
from openpyxl.utils.escape import unescape
path, limit = sys.argv[1], int(sys.argv[2])
book = openpyxl.load_workbook(path, read_only=True)
sheets = []
def cell(v):
    if isinstance(v, str):
        return unescape(v)
    return v if v is None or isinstance(v, (bool, int, float)) else str(v)
for sheet in book.worksheets:
    rows, count, last = [], 0, None
    for row in sheet.iter_rows(values_only=True):
        values = [cell(v) for v in row]
        while values and values[-1] is None:
            values.pop()
        count += 1
        last = values
        if limit < 0 or len(rows) < limit:
            rows.append(values)
    sheets.append({"name": sheet.title, "row_count": count, "rows": rows, "last_row": last})
json.dump({"sheets": sheets}, sys.stdout, ensure_ascii=False)
)PY";

}  // namespace

::corvix::support::Json read_xlsx(const std::filesystem::path& path, std::optional<std::size_t> max_rows) {
  const auto result = support::run_process(
      {.argv = {"/usr/bin/python3", "-c", kScript, path.string(),
                max_rows ? std::to_string(*max_rows) : std::string("-1")},
       .timeout = std::chrono::seconds(240)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // EXPECT rather than ASSERT is used because gtest's ASSERT macros only compile in functions
  // returning void. The null return is what tells the caller the read failed.
  if (result.exit_code != 0) return nullptr;
  return support::parse_json_text(result.out);
}

}  // namespace corvix::testing
