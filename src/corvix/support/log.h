// Log records of the deliverables: one named logger per module, levels, and
// one sink per process that the host chooses (format and levels are the
// host's business, not the module's).
//
//   const support::Logger logger("corvix.pricewell.services.keyward");
//   try { ... } catch (const std::exception&) {
//     logger.exception("hand-over failed: job_id=" + id);  // error level, trace attached
//   }
//
// The default sink writes records of warning level and above to standard
// error, one line each, followed by the attached failure's text and its
// nested causes, credentials redacted. Thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace corvix::support {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

struct LogRecord {
  std::string_view logger;  // the logger's name
  LogLevel level;
  std::string_view message;
  // The failure attached to the record (its trace), or null.
  std::exception_ptr failure;
};

using LogSink = std::function<void(const LogRecord& record)>;

// Makes `sink` receive every record from now on and returns the one it
// replaces; an empty sink restores the default.
LogSink set_log_sink(LogSink sink);

// The default sink's text of a record: "<LEVEL> <logger>: <message>", then
// for the failure and each nested cause a line "  <type>: <text>", all
// credentials redacted; no final line feed.
std::string format_log_record(const LogRecord& record);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(LogLevel level, std::string_view message, std::exception_ptr failure = nullptr) const;
  void warning(std::string_view message) const { log(LogLevel::warning, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  // Error level with the exception being handled attached. REQUIRES: called
  // inside a handler (otherwise nothing is attached).
  void exception(std::string_view message) const { log(LogLevel::error, message, std::current_exception()); }

 private:
  std::string name_;
};

}  // namespace corvix::support
