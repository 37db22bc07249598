// Reading a spreadsheet back the way a user's tool would: through Debian's
// python3 with openpyxl (the first python3 on PATH may lack it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "corvix/support/json.h"

namespace corvix::testing {

// {"sheets": [{"name", "row_count", "rows": [[cell, ...], ...], "last_row"}]}:
// every sheet in workbook order, its number of rows, its first `max_rows`
// rows (all when absent) and its last row; cells as JSON (text, number,
// true/false, null for an empty cell), trailing empty cells dropped. Texts
// are shown as a spreadsheet program shows them: the format's "_xHHHH_"
// escapes decoded, which openpyxl leaves to its caller in the inline strings
// our exports hold (it strips "x005F_" from shared strings, which a file
// read here must therefore not have).
// Fails the calling test (and returns null) when openpyxl cannot open it.
::corvix::support::Json read_xlsx(const std::filesystem::path& path, std::optional<std::size_t> max_rows = {});

}  // namespace corvix::testing
