// The data-contract document as `corvix app contract validate` and the MCP
// tool app_contract_validate read it. Linked into both command modules, so
// that the command and the tool refuse a file with the same coded errors.
#pragma once

#include <filesystem>
#include <string>

#include "corvix/support/json.h"

namespace corvix::host {

// The parsed document at `file`. Throws AppProjectError:
// APP-CONTRACT-UNREADABLE when it cannot be read (missing, no regular file,
// too large; detail {"path", "reason"}), APP-CONTRACT-INVALID-JSON when it is
// not JSON (detail {"path", "reason": "byte_order_mark", "invalid_utf8",
// "too_deep" or "syntax", "error"}, the error saying where, never quoting the
// file). Messages and details name the file as `shown`; the fix hint names
// `root_option` as the way to another project root.
corvix::support::Json read_contract_document(const std::filesystem::path& file, const std::string& shown,
                                             const std::string& root_option);

}  // namespace corvix::host
