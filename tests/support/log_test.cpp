#include "corvix/support/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "corvix/support/type_name.h"

namespace corvix::support {
namespace {

struct OddThrowable {};

TEST(ExceptionTypeName, UnqualifiedNamesOfAnyException) {
  const auto name_of = [](auto&& thrower) {
    try {
      thrower();
    } catch (...) {
      return current_exception_type_name();
    }
    return std::string("(none)");
  };
  EXPECT_EQ(name_of([] { throw std::runtime_error("x"); }), "runtime_error");
  EXPECT_EQ(name_of([] { throw std::filesystem::filesystem_error("x", std::error_code()); }), "filesystem_error");
  EXPECT_EQ(name_of([] { throw OddThrowable(); }), "OddThrowable");
  EXPECT_EQ(name_of([] { throw 7; }), "int");
  EXPECT_EQ(name_of([] {
              try {
                throw 1;
              } catch (...) {
                std::throw_with_nested(std::logic_error("x"));
              }
            }),
            "logic_error");
  EXPECT_EQ(current_exception_type_name(), "");
}

TEST(Logger, RecordsGoToTheSinkWithTheirFailureAndCauses) {
  std::vector<std::string> lines;
  std::vector<LogLevel> levels;
  const LogSink previous = set_log_sink([&](const LogRecord& r) {
    lines.push_back(format_log_record(r));
    levels.push_back(r.level);
  });
  const Logger logger("corvix.test");
  logger.warning("plain");
  try {
    try {
      throw std::invalid_argument("cannot reach https://bot:hunter2@files.example.com/up");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    logger.exception("failed: job_id=J1");
  }
  set_log_sink(previous);
  logger.log(LogLevel::debug, "not captured");
  EXPECT_EQ(levels, (std::vector<LogLevel>{LogLevel::warning, LogLevel::error}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARNING corvix.test: plain");
  EXPECT_EQ(lines[1].rfind("ERROR corvix.test: failed: job_id=J1\n  ", 0), 0u) << lines[1];
  EXPECT_NE(
      lines[1].find("\n  runtime_error: outer\n  invalid_argument: cannot reach https://***@files.example.com/up"),
      std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[1].find("hunter2"), std::string::npos);
}

TEST(Logger, TheRecordsTextShowsControlCharactersEscaped) {
  std::string line;
  try {
    throw std::runtime_error("cannot read /tmp/\u202eevil\x1b[2J");
  } catch (...) {
    line = format_log_record({.logger = "corvix.test",
                              .level = LogLevel::warning,
                              .message = "file /srv/\x1b]0;pwned\x07 ignored",
                              .failure = std::current_exception()});
  }
  EXPECT_EQ(line,
            "WARNING corvix.test: file /srv/\\x1b]0;pwned\\x07 ignored\n"
            "  runtime_error: cannot read /tmp/\\u202eevil\\x1b[2J");
}

}  // namespace
}  // namespace corvix::support
