#include "corvix/http/origin_guard.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "corvix/support/ip_address.h"
#include "corvix/support/text.h"
#include "corvix/support/url.h"

namespace corvix::http {

namespace {

using corvix::support::ascii_lower;

struct HostPort {
  std::string host;  // lower case, without brackets
  int port = 80;
};

// A Host header value ("name", "name:port", "[::1]:port"); nullopt when it
// is no host and port.
std::optional<HostPort> read_host(std::string_view text) {
  const corvix::support::Authority authority = corvix::support::split_authority(text);
  if (authority.userinfo || authority.host().empty()) return std::nullopt;
  HostPort out{.host = authority.host()};
  try {
    if (const std::optional<int> port = authority.port_number()) out.port = *port;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  return out;
}

std::optional<int> server_port(const Json& scope) {
  const auto server = scope.find("server");
  if (server == scope.end() || !server->is_array() || server->size() != 2 || !(*server)[1].is_number_integer()) {
    return std::nullopt;
  }
  return (*server)[1].get<int>();
}

bool is_loopback_with_port(const HostPort& host, const Json& scope) {
  const std::optional<int> port = server_port(scope);
  return corvix::support::is_loopback_host(host.host) && (!port || *port == host.port);
}

bool listed(const std::vector<std::string>& allowed, const HostPort& host) {
  for (const std::string& entry : allowed) {
    const std::optional<HostPort> wanted = read_host(entry);
    if (!wanted || wanted->host != host.host) continue;
    const bool any_port = entry.find(':') == std::string::npos || entry.back() == ']';
    if (any_port || wanted->port == host.port) return true;
  }
  return false;
}

// True when `host` names the server by a name no page can rebind: a
// loopback name, an IP address, or a name the operator listed. Whoever
// registered a name decides where it resolves, and a page served under it
// is same-origin to whatever the name points at next; an address is no
// name, and a listed name is the operator's.
bool names_the_server(const HostPort& host, const std::vector<std::string>& allowed) {
  return corvix::support::is_loopback_host(host.host) || corvix::support::parse_ip_address(host.host) ||
         listed(allowed, host);
}

// The origin's host and port when it is "http://host[:port]".
std::optional<HostPort> http_origin_host(const std::string& origin) {
  constexpr std::string_view scheme = "http://";
  if (ascii_lower(origin.substr(0, scheme.size())) != scheme) return std::nullopt;
  return read_host(std::string_view(origin).substr(scheme.size()));
}

Task<void> refuse(Send send, const char* message, const char* reason) {
  std::string body = std::string(R"({"error":"Forbidden","message":")") + message + R"(","reason":")" + reason + R"("})";
  HeaderPairs headers{{"content-type", "application/json"}};
  co_await send_response(std::move(send), 403, std::move(headers), std::move(body));
}

Task<void> check(std::shared_ptr<const OriginGuardOptions> options, App app, Scope scope, Receive receive, Send send) {
  if (scope_text(*scope, "type") != "http") {
    co_await app(std::move(scope), std::move(receive), std::move(send));
    co_return;
  }
  const std::optional<std::string> host_header = scope_header(*scope, "host");
  const std::optional<HostPort> host = host_header ? read_host(*host_header) : std::nullopt;
  // A request without Host cannot come from a browser.
  if (options->loopback_listener && host_header &&
      !(host && (is_loopback_with_port(*host, *scope) || listed(options->allowed_hosts, *host)))) {
    co_await refuse(std::move(send), "Host not allowed", "invalid_host");
    co_return;
  }
  if (const std::optional<std::string> origin = scope_header(*scope, "origin")) {
    // A rebound page's origin is always "http://" and its Host: that it is
    // the server's own origin says nothing unless the Host is no name a
    // page can rebind.
    bool own = host && ascii_lower(*origin) == "http://" + ascii_lower(*host_header) &&
               names_the_server(*host, options->allowed_hosts);
    if (!own && options->loopback_listener) {
      const std::optional<HostPort> origin_host = http_origin_host(*origin);
      own = origin_host && is_loopback_with_port(*origin_host, *scope);
    }
    if (!own && !(options->origin_allowed && options->origin_allowed(*origin))) {
      co_await refuse(std::move(send), "Origin not allowed", "invalid_origin");
      co_return;
    }
  }
  co_await app(std::move(scope), std::move(receive), std::move(send));
}

}  // namespace

App guard_origin(App app, OriginGuardOptions options) {
  auto shared = std::make_shared<const OriginGuardOptions>(std::move(options));
  return [shared, app = std::move(app)](Scope scope, Receive receive, Send send) {
    return check(shared, app, std::move(scope), std::move(receive), std::move(send));
  };
}

}  // namespace corvix::http
