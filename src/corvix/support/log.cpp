#include "corvix/support/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace corvix::support {

namespace {

LogLevel threshold_from_environment() {
  const char* value = std::getenv("CORVIX_LOG_LEVEL");
  const std::string text = value ? value : "";
  if (text == "debug" || text == "DEBUG") return LogLevel::debug;
  if (text == "warning" || text == "WARNING") return LogLevel::warning;
  if (text == "error" || text == "ERROR") return LogLevel::error;
  return LogLevel::info;
}

std::atomic<int>& threshold() {
  static std::atomic<int> value{static_cast<int>(threshold_from_environment())};
  return value;
}

void stderr_sink(const LogRecord& record) {
  if (static_cast<int>(record.level) < threshold().load()) return;
  const std::string line =
      std::string(log_level_name(record.level)) + " " + record.logger + ": " + record.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct SinkSlot {
  std::mutex mutex;
  LogSink sink;
};

SinkSlot& slot() {
  static SinkSlot* instance = new SinkSlot();  // never destroyed: loggers may run during exit
  return *instance;
}

}  // namespace

const char* log_level_name(LogLevel level) {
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

LogSink set_log_sink(LogSink sink) {
  SinkSlot& s = slot();
  std::lock_guard lock(s.mutex);
  LogSink previous = std::move(s.sink);
  s.sink = std::move(sink);
  return previous;
}

void set_log_threshold(LogLevel level) { threshold().store(static_cast<int>(level)); }

std::string format_log_message(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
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

void Logger::log(LogLevel level, std::string_view format, std::vector<std::string> args) const {
  LogRecord record{.logger = name_, .level = level, .format = std::string(format), .args = std::move(args)};
  record.message = format_log_message(record.format, record.args);
  SinkSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    s.sink(record);
  } else {
    stderr_sink(record);
  }
}

}  // namespace corvix::support
