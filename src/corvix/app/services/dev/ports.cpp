// Validation and selection of the two loopback ports.
#include <algorithm>
#include <string>

#include "corvix/app/services/dev.h"
#include "corvix/app/services/dev/internal.h"
#include "corvix/app/services/dev/loopback.h"

namespace corvix::app::services::dev {

// Each port that was given must lie in 1 to 65535, and a missing port is skipped. The range check
// runs first, so a backend of 0 is reported as out of range before any equality check. The two
// ports are compared only when both are given, so 8000 and 8000 is refused, while 8000 and nothing
// passes here.
void DevService::_validate_ports(std::optional<long long> backend_port, std::optional<long long> frontend_port) {
  const std::pair<const std::optional<long long>&, const char*> ports[] = {{backend_port, "后端"},
                                                                           {frontend_port, "前端"}};
  for (const auto& [port, label] : ports) {
    if (port && (*port < 1 || *port > 65535))
      internal::raise("APP-DEV-ARGUMENT", std::string(label) + "端口必须在 1~65535 之间。");
  }
  if (backend_port && frontend_port && *backend_port == *frontend_port)
    internal::raise("APP-DEV-ARGUMENT", "后端和前端不能使用同一个端口。");
}

std::pair<long long, long long> DevService::_select_ports(std::optional<long long> backend_port,
                                                          std::optional<long long> frontend_port) {
  // An explicit port must be bindable now or APP-DEV-PORT is raised. It also goes into `reserved`,
  // so the automatic scan for the other side never proposes it.
  std::set<long long> reserved;
  if (backend_port) {
    _check_port(*backend_port);
    reserved.insert(*backend_port);
  }
  if (frontend_port) {
    _check_port(*frontend_port);
    reserved.insert(*frontend_port);
  }
  const long long backend = backend_port ? *backend_port : _find_available_port(DEFAULT_BACKEND_PORT, reserved);
  // The backend is chosen first and reserved, so the frontend scan skips it even when the two
  // default ranges overlap.
  reserved.insert(backend);
  const long long frontend = frontend_port ? *frontend_port : _find_available_port(DEFAULT_FRONTEND_PORT, reserved);
  return {backend, frontend};
}

void DevService::_check_port(long long port) {
  if (!_is_port_available(port))
    internal::raise("APP-DEV-PORT", "端口 " + std::to_string(port) + " 已被占用或无法绑定。");
}

long long DevService::_find_available_port(long long preferred_port, const std::set<long long>& excluded) {
  // The scan covers PORT_SCAN_ATTEMPTS consecutive ports from the preferred one, capped at 65535.
  // For example, with 10 attempts, 65530 would reach 65539 and is cut to 65535, so only six ports
  // are tried.
  const long long last_port = std::min(preferred_port + PORT_SCAN_ATTEMPTS - 1, 65535LL);
  for (long long port = preferred_port; port <= last_port; ++port) {
    // An excluded port is skipped without being probed.
    if (excluded.count(port)) continue;
    if (_is_port_available(port)) return port;
  }
  // Reached only when every port in the range was excluded or unavailable; the hint points to
  // passing the ports explicitly.
  internal::raise("APP-DEV-PORT",
                  "未在 " + std::to_string(preferred_port) + "~" + std::to_string(last_port) + " 范围内找到空闲端口。",
                  {.fix_hint = "请释放本地端口，或通过 --backend-port/--frontend-port 显式指定端口。"});
}

bool DevService::_is_port_available(long long port) {
  // The range guard keeps the cast to int exact; loopback_binds alone decides for ports in range.
  if (port < 1 || port > 65535) return false;
  return internal::loopback_binds(static_cast<int>(port));
}

}  // namespace corvix::app::services::dev
