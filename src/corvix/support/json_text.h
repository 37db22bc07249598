// The JSON text layout of every file and record this system writes.
//
// Pretty form: two spaces per level, one member or element per line, ": "
// between key and value, "," ending every line but the last, "{}" and "[]"
// for empty containers. One-line form: ", " and ": " separators. In both,
// keys keep their order, non-ASCII characters are written as themselves, and
// only '"', '\\' and the control characters below U+0020 are escaped (\n, \r,
// \t, \b, \f, otherwise \u00xx in lower-case hex). Integers are written in
// decimal, those beyond 64 bits digit for digit as read; other numbers in
// the shortest text that reads back to the same value, with ".0" on whole
// values and an exponent outside 1e-4 <= |x| < 1e16 ("1e+16", "1e-05").
#pragma once

#include "corvix/support/json.h"
#include <functional>
#include <string>
#include <string_view>

namespace corvix::support {

// Pretty form; no final line feed.
std::string dump_pretty(const Json& value, int indent = 2);

// Takes one piece of a JSON text; the pieces come in order.
using JsonTextSink = std::function<void(std::string_view piece)>;

// The pretty form of dump_pretty(), handed to `write` in pieces of a few
// hundred kilobytes (one long string may make a piece larger) instead
// of being held whole: for a large value written to a file. An
// exception of `write` ends the writing and passes on.
void dump_pretty_to(const Json& value, const JsonTextSink& write, int indent = 2);

// One-line form.
std::string dump_compact(const Json& value);

// The shortest round-trip text of a double, as described above; "NaN",
// "Infinity" and "-Infinity" for the values JSON cannot hold.
std::string format_double(double value);

// A JSON string literal, quotes included.
std::string quote_json_string(std::string_view text);

}  // namespace corvix::support
