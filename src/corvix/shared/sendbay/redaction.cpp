// The redaction every upload error message passes, and the filter for
// business codes that come from the back end.
#include <string>

#include "corvix/shared/sendbay/internal.h"
#include "corvix/support/regex.h"
#include "corvix/support/text.h"

namespace corvix::shared::sendbay {
namespace {

using ::corvix::support::is_unicode_space;
using ::corvix::support::is_word_char;
using ::corvix::support::next_code_point;

// The white-space characters of is_unicode_space, as a class: PCRE2's own
// \s leaves out U+001C..U+001F and takes in U+180E.
#define UPLOAD_SPACE \
  "[\\t\\n\\x0B\\f\\r\\x1C-\\x1F \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

// Credential words (English and Chinese), secret-key and cloud access-key
// prefixes, any brace or angle bracket, a web address's scheme, and a "["
// that opens the text or follows white space. The start of a JSON web token
// is found by has_jwt_start instead: as a pattern ("eyJ[\w-]*\.[\w-]+") a
// search takes quadratic time on text like "eyJeyJeyJ…".
const support::Regex& sensitive_pattern() {
  static const support::Regex pattern(
      "authorization|bearer|cookie|token|secret|password|credential"
      "|api(?:" UPLOAD_SPACE "|[_-])?key"
      "|access(?:" UPLOAD_SPACE "|[_-])?key"
      "|private(?:" UPLOAD_SPACE "|[_-])?key"
      "|device(?:" UPLOAD_SPACE "|[_-])?code"
      "|session|signature|签名|密钥|密码|凭证"
      "|sk-[\\w-]+"
      "|(?:AKIA|LTAI)[A-Za-z0-9]+"
      "|[{}<>]"
      "|https?://"
      "|(?:^|" UPLOAD_SPACE ")\\[",
      support::Regex::kCaseless);
  return pattern;
}

bool is_run_char(char32_t c) { return c == '-' || is_word_char(c); }

bool folds_to(char32_t c, char lower) { return c == static_cast<char32_t>(lower) || c == static_cast<char32_t>(lower - 32); }

bool is_identifier_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool has_jwt_start(std::string_view text) {
  // "eyJ" can only be followed by more run characters and then the ".", so
  // what decides is the maximal run that holds it: the character after the
  // run must be "." and the one after that a run character again.
  char32_t before_last = 0, last = 0;
  bool run_has_start = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    if (is_run_char(c)) {
      if (folds_to(before_last, 'e') && folds_to(last, 'y') && folds_to(c, 'j')) run_has_start = true;
      before_last = last;
      last = c;
      continue;
    }
    if (run_has_start && c == '.' && pos < text.size()) {
      std::size_t next = pos;
      if (is_run_char(next_code_point(text, next))) return true;
    }
    run_has_start = false;
    before_last = last = 0;
  }
  return false;
}

bool has_sensitive_upload_text(std::string_view text) {
  return sensitive_pattern().search(text).has_value() || has_jwt_start(text);
}

namespace {

// `text` with its white-space runs made single blanks and none at its start
// or end, cut after `limit` code points.
std::string collapse_upload_message(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size() && kept < limit) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (is_unicode_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      if (++kept == limit) break;
    }
    out.append(text, start, pos - start);
    ++kept;
  }
  return out;
}

}  // namespace

std::string safe_upload_message(std::string_view message) {
  const std::string text = support::decode_utf8_lossy(message);
  if (has_sensitive_upload_text(text)) return std::string(REDACTED_UPLOAD_MESSAGE);
  std::string out = collapse_upload_message(text, MAX_UPLOAD_MESSAGE_LENGTH);
  if (out.empty()) return std::string(EMPTY_UPLOAD_MESSAGE);
  return out;
}

std::optional<std::string> masked_upload_message(std::string_view message,
                                                 const support::SecretMask& credentials) {
  if (credentials.empty()) return std::nullopt;
  const std::string text = support::decode_utf8_lossy(message);
  if (has_sensitive_upload_text(text)) return std::nullopt;
  // Collapsed past the cut by the longest credential, so that one that
  // begins before the cut is found whole and no part of it is kept.
  std::string out = collapse_upload_message(text, MAX_UPLOAD_MESSAGE_LENGTH + credentials.longest());
  if (!credentials.mask(out)) return std::nullopt;
  std::size_t pos = 0;
  for (std::size_t kept = 0; kept < MAX_UPLOAD_MESSAGE_LENGTH && pos < out.size(); ++kept) next_code_point(out, pos);
  out.resize(pos);
  return out;
}

std::optional<std::string> business_code_text(const Json& code) {
  if (code.is_number_integer())
    return code.is_number_unsigned() ? std::to_string(code.get<std::uint64_t>())
                                     : std::to_string(code.get<std::int64_t>());
  if (code.is_string()) return code.get<std::string>();
  return std::nullopt;
}

Json safe_upload_business_code(const Json& value) {
  const std::optional<std::string> text = business_code_text(value);
  if (!text || !is_identifier_text(*text) || has_sensitive_upload_text(*text)) return nullptr;
  return value;
}

}  // namespace corvix::shared::sendbay
