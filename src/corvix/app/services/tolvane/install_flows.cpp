// Placeholder install flows until the Windows and macOS flows land.
#include <stdexcept>

#include "corvix/app/services/tolvane.h"

namespace corvix::app::services::tolvane {

InstallResult TolvaneService::_install_windows(const std::string&) {
  throw std::logic_error("the Windows install flow is not part of this build");
}

InstallResult TolvaneService::_install_macos(const std::string&, bool) {
  throw std::logic_error("the macOS install flow is not part of this build");
}

}  // namespace corvix::app::services::tolvane
