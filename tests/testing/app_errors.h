// Catching the coded errors of the app services in tests.
#pragma once

#include <gtest/gtest.h>

#include <exception>

#include "corvix/app/domain/exceptions.h"

namespace corvix::testing {

// The AppProjectError a call throws; fails the test when it throws none.
template <typename F>
app::domain::AppProjectError app_error_of(F&& call) {
  try {
    call();
  } catch (const app::domain::AppProjectError& error) {
    return error;
  }
  ADD_FAILURE() << "no AppProjectError";
  return app::domain::AppProjectError("", "");
}

// Whether the AppProjectError that `call` throws keeps a cause of type
// Cause (a copy of the error would lose it, so it is looked at in place).
template <typename Cause, typename F>
bool raises_with_cause(F&& call) {
  try {
    call();
  } catch (const app::domain::AppProjectError& error) {
    try {
      std::rethrow_if_nested(error);
    } catch (const Cause&) {
      return true;
    } catch (...) {
    }
  }
  return false;
}

}  // namespace corvix::testing
