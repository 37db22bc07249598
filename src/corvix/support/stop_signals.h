// Stopping a command cleanly when it is told to stop.
//
// A command that runs children or writes files turns this on for its run: one
// StopOnSignals on the stack of its callback. While one lives, SIGINT, SIGTERM
// and SIGHUP no longer end the process on the spot; a watcher thread takes
// over. It passes the signal on to the process group of every child that
// run_process is running (git then removes its own lock files), kills what is
// left of those groups after a short grace, removes the temporary files
// registered as being written, says so on standard error and ends the process
// with status 128 + the signal (130 for SIGINT). A signal that was ignored
// when the object was made stays ignored.
//
// Once a stop has begun, a thread that reaches a stop point (starting or
// finishing a child, finishing a temporary file, writing a command's output)
// waits there for the end: nothing the stop undoes is started anew, and no
// result is reported for a command that was stopped.
//
// Commands that stop their own way (servers that shut down gracefully) simply
// do not make a StopOnSignals. Thread-safe; objects may nest, the outermost
// one installs and removes the handlers.
#pragma once

#include <filesystem>
#include <functional>

namespace corvix::support {

class StopOnSignals {
 public:
  // Never fails: when the watcher cannot be set up, the signals keep their
  // ordinary effect.
  StopOnSignals();
  // When a stop is under way, waits for it to end the process.
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
};

// Returns at once unless a stop has begun; then waits for the process to end.
void stop_point();

// Runs `step` while no stop can begin. When one has begun already, `step`
// never runs: the thread waits for the process to end. Keep `step` short, and
// never call without_stop from inside it.
void without_stop(const std::function<void()>& step);

// The temporary files a stop removes, newest first; a work directory,
// registered before the files in it, is removed too once they are gone.
// REQUIRES: called inside without_stop, so a stop never misses a file that
// was just created or removes one that was just put in place.
void register_temporary_file(const std::filesystem::path& path);
void forget_temporary_file(const std::filesystem::path& path);

}  // namespace corvix::support
