#include "corvix/mcp/context.h"

namespace corvix::mcp::context {
namespace {
thread_local std::optional<HeaderList> current_headers;
}  // namespace

std::optional<HeaderList> get_mcp_request_headers() { return current_headers; }

HeadersToken set_mcp_request_headers(std::optional<HeaderList> headers) {
  HeadersToken token(std::move(current_headers));
  current_headers = std::move(headers);
  return token;
}

void reset_mcp_request_headers(const HeadersToken& token) { current_headers = token.previous(); }

}  // namespace corvix::mcp::context
