// Error types of the app services.
//
// Every error carries a stable upper-case code, a message for people, an
// optional fix hint (what to do next, often a corvix command) and an optional
// JSON-ready detail record. Callers catch AppError to catch every coded
// failure and read code(). A cause is kept the standard way: raise with
// std::throw_with_nested inside the handler of the underlying error.
#pragma once

#include "corvix/support/json.h"
#include <optional>
#include <stdexcept>
#include <string>

namespace corvix::app::domain {

struct ErrorExtras {
  std::optional<std::string> fix_hint;
  std::optional<::corvix::support::Json> detail;
};

class AppError : public std::runtime_error {
 public:
  AppError(std::string code, std::string message, ErrorExtras extras = {});

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::string>& fix_hint() const noexcept { return extras_.fix_hint; }
  const std::optional<::corvix::support::Json>& detail() const noexcept { return extras_.detail; }

  // {"code", "message", "fix_hint", "detail"} in this order; absent values
  // are null.
  ::corvix::support::Json to_dict() const;

 private:
  std::string code_;
  std::string message_;
  ErrorExtras extras_;
};

// A Git failure with a stable code of the GIT- family.
class AppGitError : public AppError {
 public:
  using AppError::AppError;
};

// No usable Git can be run (always "GIT-001").
class GitUnavailableError : public AppError {
 public:
  using AppError::AppError;
};

// A project-level failure (migration, preview, binding).
class AppProjectError : public AppError {
 public:
  using AppError::AppError;
};

}  // namespace corvix::app::domain
