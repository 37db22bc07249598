// Refuses requests that a web page may have sent through a user's browser.
//
// A page of any site can make the browser send requests to a server on the
// user's own machine: directly (its Origin then names the page's site), or
// by DNS rebinding, where the page's own host name is made to resolve to
// the server's address (127.0.0.1, or any address of a server listening on
// all of them or on the network; the request then looks same-origin, but
// its Host names the page's site). Both are told apart from a legitimate
// client here, as the MCP streamable-HTTP transport requires:
// - Host: when the server listens on a loopback address, the Host header
//   must be a loopback name or address ("localhost", "127.0.0.1",
//   "[::1]") with the server's port, or one of `allowed_hosts`;
// - Origin: when present, on every listener, it must be one that
//   `origin_allowed` admits, or the server's own origin: "http://" and the
//   request's Host, where that Host names the server by a loopback name, an
//   IP address or one of `allowed_hosts` (a rebound page is same-origin to
//   the server under its own name, which is none of these); on a loopback
//   listener also any loopback name with the server's port.
// Anything else is answered 403 with a compact JSON body
// {"error", "message", "reason"}, reason "invalid_host" or
// "invalid_origin", before the wrapped application sees it. Clients that
// are not browsers send no Origin and the Host they connected to, and pass.
//
//   mounts.mount("/mcp", guard_origin(mcp_app, {.loopback_listener = true,
//                                               .origin_allowed = cors::is_allowed_origin}));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvix/http/server.h"

namespace corvix::http {

struct OriginGuardOptions {
  // The server listens on a loopback address: Host is checked.
  bool loopback_listener = false;
  // Hosts allowed besides the loopback ones (a reverse proxy's name):
  // "name" with any port, or "name:port"; letter case does not matter.
  // On any listener, also the names under which the server's own origin
  // is believed.
  std::vector<std::string> allowed_hosts;
  // Origins allowed besides the server's own; null: none.
  std::function<bool(std::string_view origin)> origin_allowed;
};

App guard_origin(App app, OriginGuardOptions options);

}  // namespace corvix::http
