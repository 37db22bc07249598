// Secrets known by their value (API keys, tokens, session ids) masked in
// text that is about to be shown, stored or published.
//
// A secret is a value of MIN_SECRET_BYTES bytes or more. A shorter value is
// never masked: it would mask ordinary words and data ("test" in
// "test-seller", a member named "test") and protect little, while real keys,
// tokens and session ids are longer. A secret is masked ("***") wherever its
// bytes occur: inside a longer word, after "%20" or an escape, in a member
// name. Where occurrences overlap or one holds another, the union of their
// bytes is masked once; occurrences that only touch are masked one by one. A
// masked run is widened to whole UTF-8 characters, so valid UTF-8 stays
// valid whatever bytes a secret holds.
//
// A text is searched for all secrets at once (an Aho-Corasick automaton),
// in one pass, and masked in place in one more: time linear in the text's
// length, whatever the number of secrets and of occurrences.
//
// A mask is filled first and then only read: reading it from several threads
// at once is fine; adding to it is not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvix/support/json.h"

namespace corvix::support {

inline constexpr std::string_view SECRET_MASK = "***";
inline constexpr std::size_t MIN_SECRET_BYTES = 16;

class SecretMask {
 public:
  // Takes `secret` (again is no error); one shorter than MIN_SECRET_BYTES is
  // ignored.
  void add(std::string_view secret);
  // Takes each of `secrets`, as add() does, at the cost of one.
  void add(const std::vector<std::string>& secrets);
  // Takes the value of an "Authorization" header: the whole value and, after
  // a scheme such as "Bearer ", the credential alone.
  void add_authorization(std::string_view header_value);

  bool empty() const { return secrets_.empty(); }
  // The length of the longest secret in bytes; 0 when there is none.
  std::size_t longest() const { return longest_; }

  // True when a secret occurs in `text`.
  bool found_in(std::string_view text) const;

  // Masks every secret in `text`, in place (a masked text is never longer);
  // true when anything changed.
  bool mask(std::string& text) const;

  // Masks every text in `value` in place, member names included; an object
  // with such a name is rebuilt, its members kept in order. Names that mask
  // alike stay apart, each with its value: a masked name that another member
  // has already gets "#2", "#3"... ("***#2"). Walks without recursion.
  void mask(Json& value) const;

 private:
  // A run of bytes of a text to mask: [begin, end).
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // The automaton's state after `state` reads `byte`.
  std::uint32_t step(std::uint32_t state, unsigned char byte) const;
  // The runs of `text` to mask into `out` (cleared first), in order,
  // disjoint, each widened to whole UTF-8 characters; stops at the first
  // with `first_only`.
  void collect(std::string_view text, std::vector<Span>& out, bool first_only) const;
  bool mask(std::string& text, std::vector<Span>& spans) const;
  void mask_names(Json::object_t& members, std::vector<Span>& spans) const;
  // Keeps `secret` unless it is too short or held already; true when kept.
  bool take(std::string_view secret);
  void rebuild();

  struct Edge {
    unsigned char byte;
    std::uint32_t target;
  };
  struct Node {
    std::uint32_t fail = 0;
    // The longest secret that ends where this state is reached (this state's
    // own or one of its failure chain's); 0 when none.
    std::uint32_t match = 0;
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
  };

  std::vector<std::string> secrets_;
  std::size_t longest_ = 0;
  // State 0 is the root. Its moves are a table; every other state's are its
  // edges, sorted by byte.
  std::array<std::uint32_t, 256> root_{};
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

}  // namespace corvix::support
