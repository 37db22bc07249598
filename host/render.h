// How every command shows its outcome.
//
// With --json a result record goes to stdout as JSON (indent 2) and the
// command exits 0; an AppError goes to stdout as {"error": <to_dict()>} and
// the command exits 1. Without --json the record's message goes to stdout,
// an error's message, the entries of its detail.problems (one per line,
// after "- ") and its fix hint to stderr. Usage errors exit 2.
#pragma once

#include <functional>
#include "corvix/support/json.h"

namespace corvix::host {

using Json = ::corvix::support::Json;

// Runs `action`, renders its record or its AppError, returns the exit code.
int render_outcome(bool json, const std::function<Json()>& action);

// Prints `value` as pretty JSON on stdout.
void print_json(const Json& value);

}  // namespace corvix::host
