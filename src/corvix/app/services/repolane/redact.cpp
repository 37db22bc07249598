#include "corvix/app/services/repolane.h"
#include "corvix/support/regex.h"

namespace corvix::app::services::repolane {
namespace {

// The user information of an http(s) URL runs to the last "@" before the
// host: a password may itself hold "@" ("https://u:p@ss@host/x"), so the
// match is greedy over "@" but never crosses a "/" or white space.
const support::Regex& credential_url_re() {
  static const support::Regex re(R"((https?://)([^/\s]+)@)", support::Regex::kCaseless);
  return re;
}

const support::Regex& secret_line_re() {
  static const support::Regex re(R"(^(password|token|authorization)\s*[=:]\s*.+$)",
                                 support::Regex::kCaseless | support::Regex::kMultiline);
  return re;
}

}  // namespace

std::string _redact(std::string_view text) {
  std::string out = credential_url_re().replace_all(text, [](const support::Regex::Match& m) {
    return m.group(1) + "***@";
  });
  return secret_line_re().replace_all(out, [](const support::Regex::Match& m) { return m.group(1) + "=***"; });
}

}  // namespace corvix::app::services::repolane
