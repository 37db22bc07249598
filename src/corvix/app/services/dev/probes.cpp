// Yes-or-no probes of what a preview left running: a process id, the
// backend's health endpoint, a port.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "corvix/app/services/dev.h"
#include "corvix/app/services/dev/loopback.h"
#include "corvix/support/csv.h"
#include "corvix/support/text.h"

namespace corvix::app::services::dev {
namespace {

using namespace std::chrono_literals;

constexpr auto kProcessQueryTimeout = 5s;
constexpr auto kHealthTimeout = 1000ms;
constexpr auto kConnectTimeout = 250ms;

bool valid_port(long long port) { return port >= 1 && port <= 65535; }

}  // namespace

// Ids of zero or below are never running. Any failure to query is reported as not running rather
// than raised.
bool DevService::_is_process_running(long long pid) {
  if (pid <= 0) return false;
  const std::string digits = std::to_string(pid);
  if (system->windows()) {
    // tasklist is asked only for ids that fit in 32 bits.
    if (pid > UINT32_MAX) return false;
    support::ProcessResult result;
    try {
      // The tasklist call filters by PID and prints CSV rows without a header. A spawn failure, a
      // timeout or a nonzero exit all count as not running.
      result = system->run_captured({.argv = {"tasklist", "/FI", "PID eq " + digits, "/FO", "CSV", "/NH"},
                                     .timeout = kProcessQueryTimeout});
    } catch (const support::SpawnError&) {
      return false;
    } catch (const support::ProcessTimeout&) {
      return false;
    }
    if (result.exit_code != 0) return false;
    for (const std::string& line : support::split_lines(result.out)) {
      const auto fields = support::parse_csv_record(line);
      // The second CSV field holds the PID. It must equal the digits exactly after trimming; a row
      // merely containing them is not enough.
      if (fields.size() >= 2 && support::trim(fields[1]) == digits) return true;
    }
    return false;
  }
  // An id beyond what the process calls take names no process.
  if (pid > INT_MAX) return false;
  // Signal 0 checks for the process without delivering anything. EPERM means the process exists
  // but belongs to someone else, so it still counts as running.
  const int refusal = system->send_signal(pid, 0);
  return refusal == 0 || refusal == EPERM;
}

bool DevService::_is_backend_ready(long long port) {
  if (!valid_port(port)) return false;
  // The backend counts as ready only on HTTP 200 from HEALTH_PATH within one second. The frontend
  // (see _is_port_open) needs only an accepted connection.
  return internal::loopback_http_status(static_cast<int>(port), HEALTH_PATH, kHealthTimeout) == 200;
}

bool DevService::_is_port_open(long long port) {
  if (!valid_port(port)) return false;
  return internal::loopback_connects(static_cast<int>(port), kConnectTimeout);
}

}  // namespace corvix::app::services::dev
