/*
 * Routes records from Logger objects to one process-wide sink held under a mutex, or to a default
 * sink that filters by a threshold and writes format_log_record's line to standard error.
 * format_log_message fills the placeholders of the printf-style calls.
 */
#include "corvix/support/log.h"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include "corvix/support/redact.h"
#include "corvix/support/terminal_text.h"
#include "corvix/support/type_name.h"

namespace corvix::support {
namespace {

// Guards current_sink only; sinks are called after it is released, so a sink that calls
// set_log_sink does not block on it.
std::mutex sink_mutex;
std::shared_ptr<const LogSink> current_sink;  // null: the default

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
  }
  return "LOG";
}

// "  <type>: <text>" for the failure and each cause it nests.
void append_failure(std::string& out, const std::exception_ptr& failure) {
  std::exception_ptr next = failure;
  // At most 16 entries are written, the failure itself included.
  for (int depth = 0; next && depth < 16; ++depth) {
    std::exception_ptr cause;
    try {
      std::rethrow_exception(next);
    } catch (const std::exception& e) {
      out += "\n  " + current_exception_type_name() + ": " + e.what();
      // Exceptions thrown with std::throw_with_nested also derive from std::nested_exception,
      // which yields the next cause; a non-std exception ends the chain.
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) cause = nested->nested_ptr();
    } catch (...) {
      out += "\n  " + current_exception_type_name();
    }
    next = cause;
  }
}

LogLevel threshold_from_environment() {
  const char* value = std::getenv("CORVIX_LOG_LEVEL");
  const std::string text = value ? value : "";
  if (text == "debug" || text == "DEBUG") return LogLevel::debug;
  if (text == "info" || text == "INFO") return LogLevel::info;
  if (text == "error" || text == "ERROR") return LogLevel::error;
  return LogLevel::warning;
}

std::atomic<int>& threshold() {
  // Read from the environment once, on first use; atomic because set_log_threshold may store while
  // other threads log.
  static std::atomic<int> value{static_cast<int>(threshold_from_environment())};
  return value;
}

void default_sink(const LogRecord& record) {
  // Levels compare as numbers: with the warning threshold (30), info (20) is dropped and error
  // (40) is written.
  if (static_cast<int>(record.level) < threshold().load()) return;
  const std::string line = format_log_record(record) + "\n";
  std::cerr << line << std::flush;
}

}  // namespace

void set_log_threshold(LogLevel level) { threshold().store(static_cast<int>(level)); }

std::string format_log_message(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // For example "a %s b %% c %s" with the single argument x gives "a x b % c %s"; a trailing
    // lone % and pairs such as %d are copied as they are.
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 's' && next < args.size()) {
        out += args[next++];
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

LogSink set_log_sink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(sink_mutex);
  std::shared_ptr<const LogSink> previous = std::exchange(current_sink, std::move(next));
  return previous ? *previous : LogSink();
}

std::string format_log_record(const LogRecord& record) {
  std::string out = std::string(level_name(record.level)) + " " + std::string(record.logger) + ": ";
  out += record.message;
  if (record.failure) append_failure(out, record.failure);
  // Records quote paths, files and remote answers, and end on a terminal.
  return visible_controls(redact_credentials(out));
}

void Logger::log(LogLevel level, std::string_view message, std::exception_ptr failure) const {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard<std::mutex> lock(sink_mutex);
    sink = current_sink;
  }
  // The record only views name_ and message, so a sink must copy whatever it keeps past this call.
  const LogRecord record{.logger = name_, .level = level, .message = message, .failure = std::move(failure)};
  if (sink) {
    (*sink)(record);
  } else {
    default_sink(record);
  }
}

}  // namespace corvix::support
