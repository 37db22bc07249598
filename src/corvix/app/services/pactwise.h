// Validation of a dashboard-app project's data-contract document
// (docs/marlo-app/pactwise.json) and of every data product in it: identity
// and source, contract status, verification evidence, technical contract
// (Marlo and third-party, with the declared response shape), blockers and
// deferred attachment, implementation evidence on disk, and a scan for
// credentials and raw payloads stored in the document.
//
// validate_document() returns every problem as one located text,
// "<location>: <message>", in the order the checks find them; an empty list
// means the document is valid. It never throws for anything the document
// holds, whatever its shape or nesting depth, and it never throws for what
// the file system says about artifact paths: those become entries too.
//
// The only files it touches are the implementation artifacts of delivery
// mode: each path is resolved from the project root with every symbolic link
// followed before a ".." is applied (as the system would open it), must stay
// inside the root and name a regular file; frontend files are then opened
// read-only (never following a final symbolic link, never blocking) and
// read in bounded chunks. The root is resolved once per call, each distinct
// artifact path once and each distinct frontend file read once, on up to
// four threads of the call's own; the entries come out in the order the
// checks meet the artifacts. The module holds no state between calls but
// what it remembers of key names (a pure function of the name), and
// concurrent calls are safe.
//
// Argument types are fixed by the signatures: the document is any JSON
// value, the mode a text and the project root a path, so there is no
// wrong-typed argument left to refuse. A mode that is not valid UTF-8 is read
// with replacement characters and reported as an unknown mode.
#pragma once

#include <array>
#include <filesystem>
#include "corvix/support/json.h"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvix::app::services::pactwise {

using Json = ::corvix::support::Json;

// The current contract schema version; verified third-party contracts need it.
inline constexpr std::string_view SCHEMA_VERSION = "1.1";

// The sets below are unordered sets of texts; where a message lists one, it
// lists the members sorted by code point.
inline constexpr std::array<std::string_view, 2> SUPPORTED_SCHEMA_VERSIONS{"1.0", SCHEMA_VERSION};
inline constexpr std::array<std::string_view, 3> VALIDATION_MODES{"draft", "contract", "delivery"};
inline constexpr std::array<std::string_view, 2> THIRD_PARTY_SOURCES{"pricewell", "seller_sprite"};
inline constexpr std::array<std::string_view, 2> ALLOWED_RECORD_TYPES{"object", "array"};
inline constexpr std::array<std::string_view, 6> ALLOWED_FIELD_TYPES{"string",  "number", "integer",
                                                                     "boolean", "object", "array"};
inline constexpr std::array<std::string_view, 7> ALLOWED_CONTRACT_STATUSES{
    "candidate", "verifying", "verified", "degraded", "blocked", "deferred_attachment", "mock-only"};
inline constexpr std::array<std::string_view, 2> VERIFIED_OUTCOMES{"success", "zero_rows"};
inline constexpr std::array<std::string_view, 4> STRUCTURAL_BLOCKER_CATEGORIES{
    "unsupported", "permission", "business_ambiguity", "runtime_prerequisite"};
inline constexpr std::array<std::string_view, 7> NON_STRUCTURAL_BLOCKER_CODES{
    "contract_not_verified", "not_attempted", "not_validated", "pending_validation",
    "service_error",         "timeout",       "upstream_unavailable"};
inline constexpr std::array<std::string_view, 7> ALLOWED_IMPLEMENTATION_STATUSES{
    "not_started", "in_progress", "implemented", "verified", "contract_verified_only", "layout_only", "blocked"};
// Ordered: the order of the checks and of their entries.
inline constexpr std::array<std::string_view, 6> REQUIRED_IMPLEMENTATION_ARTIFACTS{
    "backend_api", "backend_service", "backend_schema", "frontend_consumer", "tests", "openapi"};
// Ordered: texts a delivered frontend file must not contain (case-sensitive).
inline constexpr std::array<std::string_view, 3> FRONTEND_PLACEHOLDER_MARKERS{"等待真实数据合同", "仅用于布局验证",
                                                                             "contract_verified_only"};
// Fragments of a key name (after lower-casing and "-" to "_") that mark a
// credential or identity field.
inline constexpr std::array<std::string_view, 8> SENSITIVE_KEY_PARTS{
    "api_key", "authorization", "cookie", "jwt", "password", "secret", "session_id", "token"};
// Whole key names (normalised the same way) that mark raw result data or a
// temporary download address.
inline constexpr std::array<std::string_view, 7> FORBIDDEN_PAYLOAD_KEYS{
    "download_url", "export_url", "raw_data", "raw_response", "result_rows", "rows", "sample_rows"};

struct ValidateOptions {
  // "draft", "contract" or "delivery", compared after trimming and
  // lower-casing. Only "delivery" adds rules: real-data products must be
  // verified and must show their implementation on disk.
  std::string mode = "delivery";
  // The project whose implementation artifacts delivery mode looks up. Taken
  // as given: a leading "~" is expanded and the path resolved (once) only
  // when an artifact is checked; an empty path names the current directory.
  std::optional<std::filesystem::path> project_root;
};

// Validates the parsed document (any JSON value). Returns the problem list;
// never throws for the document's content or for file-system failures.
std::vector<std::string> validate_document(const Json& document, const ValidateOptions& options = {});

// Appends "<location>: <message>" to `errors`.
void _add_error(std::vector<std::string>& errors, std::string_view location, std::string_view message);

// True when `value` is a text that is not empty once trimmed of Unicode white
// space. Numbers, booleans, null, arrays and objects never are.
bool _is_non_empty_text(const Json& value);

}  // namespace corvix::app::services::pactwise
