// Secrets known by their value (API keys, tokens, session ids) masked in
// text that is about to be shown, stored or published.
//
// A secret is replaced by "***" wherever it stands whole: an occurrence
// counts unless it runs on into a letter, digit or "_" at an end where the
// secret itself has one (so the key "abc1" is masked in "key abc1." but not
// in "abc12"). Where two secrets start at one place, the longer is masked,
// so one that holds another is masked whole. Values shorter than
// MIN_SECRET_BYTES are not taken: they would mask ordinary words and protect
// nothing. A text is searched for all secrets at once, in one pass.
//
// A mask is filled once and then only read: reading it from several threads
// at once is fine.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvix/support/json.h"

namespace corvix::support {

inline constexpr std::string_view SECRET_MASK = "***";
inline constexpr std::size_t MIN_SECRET_BYTES = 4;

class SecretMask {
 public:
  // Takes `secret` (again is no error); a shorter one than
  // MIN_SECRET_BYTES is ignored.
  void add(std::string_view secret);
  // Takes the value of an "Authorization" header: the whole value and, after
  // a scheme such as "Bearer ", the credential alone.
  void add_authorization(std::string_view header_value);

  bool empty() const { return secrets_.empty(); }

  // True when a secret stands whole in `text`.
  bool found_in(std::string_view text) const;

  // Masks every secret that stands whole in `text`, in place; true when
  // anything changed.
  bool mask(std::string& text) const;

  // Masks every text in `value` in place, member names included (an object
  // with such a name is rebuilt; a name that then equals an earlier one
  // replaces that member's value). Walks without recursion.
  void mask(Json& value) const;

 private:
  struct Hit {
    std::size_t pos;
    std::size_t length;
  };
  // The next place from `from` where a secret stands whole.
  std::optional<Hit> next_hit(std::string_view text, std::size_t from) const;

  std::vector<std::string> secrets_;  // longest first
  // A Horspool search for the set: windows of the shortest secret's length,
  // the shift for the byte at a window's end, and the bytes a secret can
  // have there.
  std::size_t window_ = 0;
  std::array<std::size_t, 256> shift_{};
  std::array<bool, 256> window_end_{};
};

}  // namespace corvix::support
