// Background work: the blocking steps of a large job (a product-data job
// of a server: parsing its reply, formatting and exporting its rows,
// writing its files, rendering and freeing its answer).
//
// While background_work() is true in a task's context, the task's
// run_blocking work runs on the blocking pool's background threads, which
// run at a lower CPU priority than the loop and the pool's other threads.
// On a machine with few CPUs a job then takes the CPU time that the loop
// and the requests it serves leave, instead of an equal share of it, and
// other requests are answered about as fast as when no job runs.
//
//   const ContextToken token = background_work().set(true);
//   ... co_await run_blocking(export_rows) ...   // on a background thread
//   background_work().reset(token);
//   std::string text = co_await run_in_background(render);  // one step
//   Json envelope = co_await as_background_work(run_job(arguments));
//
// Tasks spawned meanwhile inherit the setting, as every task-local value.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "corvix/support/runtime/context_var.h"
#include "corvix/support/runtime/task.h"

namespace corvix::support::runtime {

// False unless set.
ContextVar<bool>& background_work();

// Awaits `task` as background work, whatever the caller's setting, which is
// back as it was once the task ends, however it ends (cancellation too).
template <class T>
Task<T> as_background_work(Task<T> task) {
  const ContextToken token = background_work().set(true);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
    background_work().reset(token);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
    background_work().reset(token);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }
}

// run_blocking(fn) as background work, whatever the caller's setting.
template <class F>
Task<std::invoke_result_t<F&>> run_in_background(F fn) {
  return as_background_work(run_blocking(std::move(fn)));
}

}  // namespace corvix::support::runtime
