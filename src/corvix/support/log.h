// Named loggers for the long-running parts (servers, middlewares).
//
// A logger has a dotted name ("corvix.mcp") and writes records at four
// levels. Messages are written printf-style with "%s" placeholders, each
// filled by the next argument as text ("%%" is a literal "%"); the format
// and the arguments stay apart in the record, so a test can check both.
//
//   Logger log("corvix.mcp");
//   log.warning("remote check failed: %s", failure);
//
// Where records go is a process-wide sink: by default standard error, one
// line per record ("WARNING corvix.mcp: remote check failed: ..."), records
// below the threshold dropped (info unless CORVIX_LOG_LEVEL says "debug",
// "warning" or "error"). Standard error keeps standard output free for
// protocols spoken there (the MCP stdio transport). Tests replace the sink.
//
// Threads: loggers and the sink may be used from any thread; the sink is
// called under a lock, one record at a time.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvix::support {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
const char* log_level_name(LogLevel level);

struct LogRecord {
  std::string logger;
  LogLevel level;
  std::string format;              // as the caller wrote it
  std::vector<std::string> args;   // the texts that fill its "%s"
  std::string message;             // the format filled in
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs `sink` for every logger of the process and returns the one it
// replaces; an empty sink restores the standard-error sink.
LogSink set_log_sink(LogSink sink);

// The standard-error sink's threshold.
void set_log_threshold(LogLevel level);

// Fills the "%s" of `format` with `args` in order; a "%s" without an
// argument stays as written, surplus arguments are dropped.
std::string format_log_message(std::string_view format, const std::vector<std::string>& args);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  template <class... Args>
  void debug(std::string_view format, Args&&... args) const {
    log(LogLevel::debug, format, {std::string(std::forward<Args>(args))...});
  }
  template <class... Args>
  void info(std::string_view format, Args&&... args) const {
    log(LogLevel::info, format, {std::string(std::forward<Args>(args))...});
  }
  template <class... Args>
  void warning(std::string_view format, Args&&... args) const {
    log(LogLevel::warning, format, {std::string(std::forward<Args>(args))...});
  }
  template <class... Args>
  void error(std::string_view format, Args&&... args) const {
    log(LogLevel::error, format, {std::string(std::forward<Args>(args))...});
  }

  void log(LogLevel level, std::string_view format, std::vector<std::string> args) const;

 private:
  std::string name_;
};

}  // namespace corvix::support
