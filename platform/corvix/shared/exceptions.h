// The base of the errors that report a failure of a remote service (the
// platform's file service, the product-data API): a stable upper-case code
// that each kind fixes, a message for people, and the HTTP status when a
// reply carried one.
//
// A cause is kept the standard way, by raising with std::throw_with_nested
// inside the handler of the underlying failure. It never becomes part of the
// message, what() or to_dict(): a cause may hold a URL, a header or a reply
// that must not reach a caller's records.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvix/support/json.h"

namespace corvix::shared::exceptions {

class RemoteError : public std::runtime_error {
 public:
  static constexpr std::string_view CODE = "REMOTE_ERROR";

  // REQUIRES: `message` is fit to be shown; what() returns it unchanged.
  explicit RemoteError(std::string message, std::optional<int> status_code = std::nullopt);

  // The code of the error's kind; every instance of a kind has the same one.
  virtual std::string_view code() const noexcept { return CODE; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<int>& status_code() const noexcept { return status_code_; }

  // {"code", "message", "status_code" (null when absent)}, followed by the
  // members add_fields() appends.
  ::corvix::support::Json to_dict() const;

 protected:
  // Lets a kind append members of its own to the record, after the base's.
  virtual void add_fields(::corvix::support::Json& record) const;

 private:
  std::string message_;
  std::optional<int> status_code_;
};

}  // namespace corvix::shared::exceptions
