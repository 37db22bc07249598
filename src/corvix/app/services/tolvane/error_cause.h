// Coded errors that keep the failure they replace as their cause.
#pragma once

#include <exception>

#include "corvix/app/domain/exceptions.h"

namespace corvix::app::services::tolvane {

// Throws `error` with `cause` nested in it. When `cause` is the exception
// being handled right now, that very object is nested, with whatever cause
// it carries itself; otherwise a copy.
[[noreturn]] inline void throw_caused_by(const domain::AppGitError& error, const domain::AppGitError& cause) {
  std::exception_ptr nested;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& handled) {
      if (&handled == &cause) nested = current;
    } catch (...) {
    }
  }
  if (!nested) nested = std::make_exception_ptr(cause);
  try {
    std::rethrow_exception(nested);
  } catch (...) {
    std::throw_with_nested(error);
  }
}

}  // namespace corvix::app::services::tolvane
