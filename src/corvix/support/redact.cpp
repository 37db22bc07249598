#include "corvix/support/redact.h"

#include "corvix/support/regex.h"
#include "corvix/support/text.h"

namespace corvix::support {
namespace {

// The user information of an http(s) URL runs to the last "@" before the
// host: a password may itself hold "@" ("https://u:p@ss@host/x"), so the
// match is greedy over "@" but never crosses a "/" or white space.
const Regex& credential_url_re() {
  static const Regex re(R"((https?://)([^/\s]+)@)", Regex::kCaseless);
  return re;
}

const Regex& secret_line_re() {
  static const Regex re(R"(^(password|token|authorization)\s*[=:]\s*.+$)", Regex::kCaseless | Regex::kMultiline);
  return re;
}

}  // namespace

std::string redact_credentials(std::string_view text) {
  // The patterns work in UTF mode, which refuses invalid input.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : decode_utf8_lossy(text);
  std::string out =
      credential_url_re().replace_all(valid, [](const Regex::Match& m) { return m.group(1) + "***@"; });
  return secret_line_re().replace_all(out, [](const Regex::Match& m) { return m.group(1) + "=***"; });
}

}  // namespace corvix::support
