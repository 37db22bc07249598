/*
 * Compiles each pattern twice with PCRE2: once as written, for searching, and once wrapped and
 * anchored, for matching the whole subject. It then turns each match's offset vector into a Match
 * of string views into the caller's subject. find_all walks the subject with repeated match_at
 * calls, each starting where the previous match ended. replace_all copies the gaps between those
 * matches and puts the replacement text in place of each match. The views in a Match point into
 * the subject, so they stay usable only while the subject's storage lives.
 */
#include "corvix/support/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace corvix::support {

// Owns both compiled patterns. pcre2_code_free accepts null, so an Impl whose second compile threw
// frees only the first code.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_code* anchored = nullptr;  // the same pattern, anchored at both ends
  ~Impl() {
    pcre2_code_free(code);
    pcre2_code_free(anchored);
  }
};

namespace {

// A compile error becomes std::invalid_argument, whose offset counts code units into the pattern.
// When JIT compilation fails, pcre2_match still works by interpretation, so its result is not
// checked.
pcre2_code* compile(std::string_view pattern, uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("bad regular expression at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

std::optional<Regex::Match> match_at(const pcre2_code* code, std::string_view subject, std::size_t start,
                                     uint32_t options) {
  using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  // The subject was checked for valid UTF-8 by the caller's first search.
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                       data.get(), nullptr);
  // No partial-matching option is ever passed here, so a partial result is treated like no match.
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw std::runtime_error(std::string("regular expression match failed: ") +
                             reinterpret_cast<const char*>(message));
  }
  // rc is one more than the highest group that matched, so groups from rc upward stay nullopt. For
  // example, "(a)|(b)" on "a" gives rc 2, leaving group 2 unset. A group inside that range that
  // did not take part is marked PCRE2_UNSET, as with "(a)?(b)" on "b".
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  Regex::Match m;
  m.groups.resize(count + 1);
  for (uint32_t i = 0; i <= count; ++i) {
    if (i < static_cast<uint32_t>(rc) && ov[2 * i] != PCRE2_UNSET)
      m.groups[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  }
  m.begin = ov[0];
  m.end = ov[1];
  return m;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  impl_->code = compile(pattern, options);
  // The non-capturing wrapper keeps the group numbers and makes \z bind every branch. Without it,
  // "a|ab" would become "a|ab\z", and that anchored pattern would accept just the "a" at the start
  // of "ab".
  std::string anchored = "(?:" + std::string(pattern) + ")\\z";
  impl_->anchored = compile(anchored, options | PCRE2_ANCHORED);
}

Regex::~Regex() = default;

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
  return match_at(impl_->code, subject, start, 0);
}

std::optional<Regex::Match> Regex::full_match(std::string_view subject) const {
  return match_at(impl_->anchored, subject, 0, 0);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = match_at(impl_->code, subject, pos, pos == 0 ? 0 : PCRE2_NO_UTF_CHECK);
    if (!m) break;
    std::size_t next = m->end;
    // Example with "x*" on "ab": empty matches are found at 0, 1 and 2, then pos becomes 3 and the
    // loop ends, giving three matches. Skipping 10xxxxxx continuation bytes keeps pos on a
    // character boundary.
    if (m->end == m->begin) {
      // Step over one whole character after an empty match.
      next = m->end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    }
    out.push_back(std::move(*m));
    pos = next;
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const Match&)>& replacement) const {
  std::string out;
  std::size_t last = 0;
  // Matches come back non-overlapping and in ascending order, so m.begin is never below last. For
  // example, replacing "b" by "X" in "abcb" appends "a", "X", "c", "X" and an empty tail.
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.begin - last));
    out += replacement(m);
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace corvix::support
