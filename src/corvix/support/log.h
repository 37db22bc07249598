// Log records of the deliverables: one named logger per module, levels, and
// one sink per process that the host chooses (format and levels are the
// host's business, not the module's).
//
//   const support::Logger logger("corvix.pricewell.services.keyward");
//   try { ... } catch (const std::exception&) {
//     logger.exception("hand-over failed: job_id=" + id);  // error level, trace attached
//   }
//
// Messages may also be written printf-style with "%s" placeholders, each
// filled by the next argument as text ("%%" is a literal "%"):
//
//   logger.warning("remote check failed: %s", failure);
//
// The default sink writes records of warning level and above (or of the
// level CORVIX_LOG_LEVEL names: debug, info, warning, error) to standard
// error, one line each, followed by the attached failure's text and its
// nested causes, credentials redacted, control characters shown escaped.
// Standard error keeps standard output free for protocols spoken there (the
// MCP stdio transport). Thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// credentials redacted and control characters shown escaped as
// visible_controls() does (terminal_text.h); no final line feed.
std::string format_log_record(const LogRecord& record);

// The default sink's lowest level shown.
void set_log_threshold(LogLevel level);

// Fills the "%s" of `format` with `args` in order; a "%s" without an
// argument stays as written, surplus arguments are dropped.
std::string format_log_message(std::string_view format, const std::vector<std::string>& args);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(LogLevel level, std::string_view message, std::exception_ptr failure = nullptr) const;
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void warning(std::string_view message) const { log(LogLevel::warning, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }

  // The same, printf-style.
  template <class... Args>
    requires(sizeof...(Args) > 0)
  void debug(std::string_view format, Args&&... args) const {
    log_formatted(LogLevel::debug, format, {std::string(std::forward<Args>(args))...});
  }
  template <class... Args>
    requires(sizeof...(Args) > 0)
  void info(std::string_view format, Args&&... args) const {
    log_formatted(LogLevel::info, format, {std::string(std::forward<Args>(args))...});
  }
  template <class... Args>
    requires(sizeof...(Args) > 0)
  void warning(std::string_view format, Args&&... args) const {
    log_formatted(LogLevel::warning, format, {std::string(std::forward<Args>(args))...});
  }
  template <class... Args>
    requires(sizeof...(Args) > 0)
  void error(std::string_view format, Args&&... args) const {
    log_formatted(LogLevel::error, format, {std::string(std::forward<Args>(args))...});
  }
  void log_formatted(LogLevel level, std::string_view format, const std::vector<std::string>& args) const {
    log(level, format_log_message(format, args));
  }
  // Error level with the exception being handled attached. REQUIRES: called
  // inside a handler (otherwise nothing is attached).
  void exception(std::string_view message) const { log(LogLevel::error, message, std::current_exception()); }

 private:
  std::string name_;
};

}  // namespace corvix::support
