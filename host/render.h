// How every command shows its outcome. Every command callback goes through
// render_outcome, so a new command behaves like the others with one line.
//
// With --json a result record goes to stdout as JSON (indent 2) and the
// command exits 0; an AppError goes to stdout as {"error": <to_dict()>} and
// any other failure as {"error": {"code": "UNEXPECTED", "message": <its text,
// credentials redacted>, "fix_hint": null, "detail": null}}, both with exit 1.
// So stdout holds exactly one JSON value whatever happens. Without --json the
// record's message goes to stdout, an error's code, message, the entries of
// its detail.problems (one per line, after "- ") and fix hint to stderr, all
// with their control characters shown escaped (support/terminal_text.h).
// Output that cannot be written (a full disk, a closed pipe) is exit 1 with
// a message on stderr. Usage errors exit 2.
#pragma once

#include <exception>
#include <functional>
#include <optional>

#include "corvix/support/json.h"

namespace corvix::host {

using Json = ::corvix::support::Json;

// For a command group with error types of its own: the error record
// ({"code", "message", "fix_hint", "detail"}) of a failure that is no
// AppError, or nothing to leave it to the UNEXPECTED record.
using ErrorRecordOf = std::function<std::optional<Json>(const std::exception_ptr& failure)>;

// Runs `action`, catching every failure, renders its record or its error as
// above, and returns the exit code.
int render_outcome(bool json, const std::function<Json()>& action, const ErrorRecordOf& error_record_of = {});

// For a command that prints its own output while it runs: renders only a
// failure of `action`, exactly as render_outcome does; success prints
// nothing and is exit 0.
int render_failure(bool json, const std::function<void()>& action, const ErrorRecordOf& error_record_of = {});

// Prints `value` as pretty JSON on stdout. A command's outcome goes through
// render_outcome instead, which also checks that the output was written.
void print_json(const Json& value);

}  // namespace corvix::host
