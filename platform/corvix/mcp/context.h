// The request context of the MCP server: who is calling, for the code that
// runs on behalf of one request.
//
// This first form carries only the HTTP request headers, per thread; the
// asynchronous runtime turns it into task-local storage with the same calls.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvix::mcp::context {

// Header names lower-cased, in the order the request carried them.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers of the MCP HTTP request being handled, or nullopt when no
// request is current (command line, stdio transport).
std::optional<HeaderList> get_mcp_request_headers();

// Makes `headers` current until the returned token is reset; resetting
// restores what was current before.
class HeadersToken {
 public:
  explicit HeadersToken(std::optional<HeaderList> previous) : previous_(std::move(previous)) {}
  const std::optional<HeaderList>& previous() const { return previous_; }

 private:
  std::optional<HeaderList> previous_;
};
HeadersToken set_mcp_request_headers(std::optional<HeaderList> headers);
void reset_mcp_request_headers(const HeadersToken& token);

}  // namespace corvix::mcp::context
