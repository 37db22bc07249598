// Secrets known by their value (API keys, tokens, session ids) masked in
// text that is about to be shown, stored or published.
//
// A secret is replaced by "***" wherever it stands whole: an occurrence
// counts unless it runs on into a letter, digit or "_" at an end where the
// secret itself has one (so the key "abc1" is masked in "key abc1." but not
// in "abc12"). Longer secrets are masked first, so one that holds another is
// masked whole. Values shorter than MIN_SECRET_BYTES are not taken: they
// would mask ordinary words and protect nothing.
//
// A mask is filled once and then only read: reading it from several threads
// at once is fine.
#pragma once

#include <cstddef>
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
  std::vector<std::string> secrets_;  // longest first
};

}  // namespace corvix::support
