// Which headers of the MCP request being served an upload forwards.
#include <array>
#include <utility>

#include "corvix/mcp/context.h"
#include "corvix/shared/sendbay/internal.h"
#include "corvix/support/text.h"

namespace corvix::shared::sendbay {

bool has_mcp_api_key(const HeaderMap& headers) {
  const auto it = headers.find("X-MCP-API-Key");
  return it != headers.end() && !it->second.empty();
}

HeaderMap forwarded_mcp_request_headers() {
  // Only the caller's credentials travel on: the rest of the request's
  // headers (Host, Content-Length, …) describe the MCP request, not the upload.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kForwarded{{
      {"authorization", "Authorization"},
      {"x-mcp-api-key", "X-MCP-API-Key"},
  }};
  HeaderMap forwarded;
  const auto headers = mcp::context::get_mcp_request_headers();
  if (!headers) return forwarded;
  for (const auto& [name, value] : *headers) {
    const std::string lower = support::ascii_lower(name);
    for (const auto& [wanted, canonical] : kForwarded)
      if (lower == wanted) forwarded[std::string(canonical)] = value;
  }
  return forwarded;
}

}  // namespace corvix::shared::sendbay
