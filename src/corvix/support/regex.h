// A thin wrapper over PCRE2: patterns compiled once, in UTF mode with Unicode
// properties for \d, \s, \w and case-less matching. Compile a pattern once
// (a function-local static or a member) and share it: matching is const and
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvix::support {

class Regex {
 public:
  enum Flag : unsigned {
    kNone = 0,
    kCaseless = 1u << 0,
    kMultiline = 1u << 1,  // ^ and $ at every line
    kDotAll = 1u << 2,
  };

  struct Match {
    // Group 0 is the whole match; an unset group is nullopt.
    std::vector<std::optional<std::string_view>> groups;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string group(std::size_t i) const { return i < groups.size() && groups[i] ? std::string(*groups[i]) : ""; }
    bool has(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
  };

  // Throws std::invalid_argument when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after `start`.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // A match that spans the whole subject.
  std::optional<Match> full_match(std::string_view subject) const;
  // Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces every non-overlapping match by what `replacement` returns.
  std::string replace_all(std::string_view subject, const std::function<std::string(const Match&)>& replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvix::support
