// The validators behind validate_document(), one per concern, and the small
// readers they share. Each appends "<location>: <message>" entries to the
// shared list and never throws for what the document holds.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvix/app/services/pactwise.h"
#include "corvix/support/path_resolution.h"

namespace corvix::app::services::pactwise {

using Errors = std::vector<std::string>;

// ---- Reading members ------------------------------------------------------

// The member `key` of `value`, or null when `value` is not an object or has
// no such member: the two are read alike everywhere.
const Json& member_of(const Json& value, std::string_view key);

// The normalised text of a value (empty for null, false, 0, "", [] and {};
// otherwise its text form, trimmed) and its lower-cased form.
std::string normalized_text(const Json& value);
std::string normalized_lower(const Json& value);

bool is_non_empty_object(const Json& value);
bool is_non_empty_array(const Json& value);

// True when `value` is a text that equals `expected` exactly.
bool is_text(const Json& value, std::string_view expected);

// Membership of a text in one of the constant sets.
template <std::size_t N>
bool is_member(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Membership of a JSON value of any kind: only a text can be a member.
template <std::size_t N>
bool is_member(const std::array<std::string_view, N>& set, const Json& value) {
  return value.is_string() && is_member(set, std::string_view(value.get_ref<const std::string&>()));
}

// The members sorted by code point and joined with ", ".
template <std::size_t N>
std::string sorted_members(const std::array<std::string_view, N>& set) {
  std::array<std::string_view, N> sorted = set;
  std::sort(sorted.begin(), sorted.end());  // bytewise order of UTF-8 is code-point order
  std::string out;
  for (std::string_view m : sorted) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// Equality of two JSON values the way the contract compares evidence with
// the technical contract: texts character for character, numbers by numeric
// value (1 equals 1.0), booleans only with booleans, arrays element by
// element, objects member by member regardless of member order. Iterative:
// any depth is fine.
bool json_values_equal(const Json& a, const Json& b);

// Checks `required_business_roles` of a Marlo or third-party contract
// against the keys of `fields` (exact, case-sensitive); a missing or empty
// list gets `missing_roles_message`.
void check_required_business_roles(const Json& contract, const Json& fields, const std::string& contract_location,
                                   std::string_view missing_roles_message, Errors& errors);

// ---- The project's files ------------------------------------------------------

// The artifact files of one validation. The validators record each check
// where they meet it; settle() then does them all: the root is resolved
// once, each distinct path once and each distinct frontend file read once,
// on a few threads, and the entries of every check are put where the
// validators would have put them, so the list is the one checking each
// artifact on the spot gives. The answers hold for a tree that does not
// change during one validation.
class ProjectFiles {
 public:
  explicit ProjectFiles(std::optional<std::filesystem::path> project_root)
      : given_(std::move(project_root)) {}

  // Whether the caller gave a project root at all.
  bool has_root() const { return given_.has_value(); }

  // Records the check of path `k` of artifact group `group` (an index into
  // REQUIRED_IMPLEMENTATION_ARTIFACTS) of the product at `location`: the
  // path must name a regular file inside the resolved root, and a frontend
  // file must be UTF-8 text free of placeholder markers. Its entries belong
  // at the end of `errors` as it is now. REQUIRES: has_root().
  void check_artifact(const std::string& location, std::size_t group, std::size_t k, const std::string& relative_path,
                      const Errors& errors);

  // Makes the recorded checks and inserts their entries into `errors`,
  // which must have only grown since they were recorded.
  void settle(Errors& errors);

 private:
  // The checks of one product's artifacts: consecutive, all at one place.
  struct Product {
    std::size_t error_position;
    std::size_t location_offset;  // in locations_
    std::size_t location_size;
    std::size_t first_check;
    std::size_t check_count = 0;
  };
  struct Check {
    std::uint32_t path;  // index into paths_
    std::uint32_t k;
    std::uint8_t group;
  };

  std::optional<std::filesystem::path> given_;
  std::string locations_;  // the products' locations, one after another
  std::vector<Product> products_;
  std::vector<Check> checks_;
  std::vector<std::string> paths_;  // distinct relative paths, in order of first use
  std::unordered_map<std::string, std::uint32_t> path_ids_;
  std::vector<bool> read_as_frontend_;  // per path
};

// ---- The validators, in the order a product meets them ----------------------

void _validate_product(const Json& product, std::size_t index, const std::string& schema_version,
                       const std::string& mode, ProjectFiles& files, Errors& errors);

void _validate_verification(const Json& product, const std::string& location, const std::string& status,
                            Errors& errors);

void _validate_technical_contract(const Json& product, const std::string& location, const std::string& status,
                                  const std::string& source, const std::string& schema_version, Errors& errors);

void _validate_third_party_technical_contract(const Json& product, const Json& technical_contract,
                                              const std::string& location, const std::string& source,
                                              Errors& errors);

// Returns the observed field names of the structure evidence, trimmed; empty
// when there is no usable evidence.
std::set<std::string> _validate_third_party_shape(const Json& product, const Json& technical_contract,
                                                  const std::string& location, const std::string& source,
                                                  Errors& errors);

void _validate_blockers(const Json& product, const std::string& location, const std::string& status,
                        Errors& errors);

void _validate_deferred_attachment(const Json& product, const std::string& location, const std::string& status,
                                   Errors& errors);

void _validate_implementation(const Json& product, const std::string& location, const std::string& mode,
                              ProjectFiles& files, Errors& errors);

// The accepted (non-empty text, trimmed) paths of one artifact group.
std::vector<std::string> _artifact_paths(const Json& artifacts, std::string_view group, const std::string& location,
                                         Errors& errors);

void _scan_forbidden_content(const Json& value, const std::string& location, Errors& errors);

// ---- Frontend files ---------------------------------------------------------

struct FrontendScan {
  // Why the file could not be read as UTF-8 text; nothing when it could.
  std::optional<std::string> failure;
  // Per FRONTEND_PLACEHOLDER_MARKERS member: whether the text holds it.
  std::array<bool, FRONTEND_PLACEHOLDER_MARKERS.size()> found{};
};

// Reads the file in bounded chunks (memory does not grow with its size),
// checks that the whole of it is valid UTF-8 and looks for the markers.
FrontendScan scan_frontend_file(const std::filesystem::path& path);

}  // namespace corvix::app::services::pactwise
