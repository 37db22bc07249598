// How every command shows its outcome. Every command callback goes through
// render_outcome, so a new command behaves like the others with one line.
//
// With --json a result record goes to stdout as JSON (indent 2) and the
// command exits 0; an AppError goes to stdout as {"error": <to_dict()>} and
// any other failure as {"error": {"code": "UNEXPECTED", "message": <its text,
// credentials redacted>, "fix_hint": null, "detail": null}}, both with exit 1.
// So stdout holds exactly one JSON value whatever happens. Without --json the
// record's message goes to stdout, an error's code, message and fix hint to
// stderr. Output that cannot be written (a full disk, a closed pipe) is exit
// 1 with a message on stderr. Usage errors exit 2.
#pragma once

#include <functional>

#include "corvix/support/json.h"

namespace corvix::host {

using Json = ::corvix::support::Json;

// Runs `action`, catching every failure, renders its record or its error as
// above, and returns the exit code.
int render_outcome(bool json, const std::function<Json()>& action);

}  // namespace corvix::host
