// Plain TCP on the IPv4 loopback address: the probes of the preview. Nothing
// here consults proxy settings or name resolution.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace corvix::app::services::dev::internal {

// Whether a connection to 127.0.0.1:`port` opens within `timeout`. Throws
// std::system_error only when no socket can be created.
bool loopback_connects(int port, std::chrono::milliseconds timeout);

// The status code of the answer to one "GET `path`" on 127.0.0.1:`port`,
// all within `timeout`; nothing when no connection opens, the time passes,
// or what comes back is not an HTTP status line. Throws std::system_error
// only when no socket can be created.
std::optional<int> loopback_http_status(int port, std::string_view path, std::chrono::milliseconds timeout);

// Whether a fresh TCP socket binds to 127.0.0.1:`port` (no address reuse).
// The socket is closed again. Throws std::system_error only when no socket
// can be created.
bool loopback_binds(int port);

}  // namespace corvix::app::services::dev::internal
