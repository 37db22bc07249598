// Reading comma-separated values as spreadsheet programs and Windows tools
// write them (RFC 4180 with the usual leniencies).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvix::support {

// The fields of one record held on one line (without its line break). A
// field may be enclosed in double quotes, inside which a comma is data and a
// doubled quote stands for one; text after a closing quote is kept as part
// of the field, and a quote inside an unquoted field is an ordinary
// character. A quoted field left open runs to the end of the line. An empty
// line is a record without fields; "a," has two fields, the second empty.
std::vector<std::string> parse_csv_record(std::string_view line);

}  // namespace corvix::support
