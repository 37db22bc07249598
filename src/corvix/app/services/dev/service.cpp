#include <exception>
#include <string>

#include "corvix/app/services/dev.h"
#include "corvix/app/services/dev/internal.h"
#include "corvix/support/text.h"

namespace corvix::app::services::dev {

namespace internal {

void raise(const std::string& code, const std::string& message, domain::ErrorExtras extras) {
  throw domain::AppProjectError(code, message, std::move(extras));
}

void raise_from(const std::string& code, const std::string& message, domain::ErrorExtras extras) {
  std::throw_with_nested(domain::AppProjectError(code, message, std::move(extras)));
}

std::string path_text(const std::filesystem::path& path) { return support::decode_utf8_lossy(path.string()); }

}  // namespace internal

DevInterrupted::DevInterrupted(int signal)
    : std::runtime_error("interrupted by signal " + std::to_string(signal)), signal_(signal) {}

DevService::DevService(DevServiceOptions options)
    : system(options.system ? std::move(options.system) : std::make_shared<DevSystem>()) {}

DevService::~DevService() = default;

void DevService::throw_if_interrupted() {
  if (const int signal = system->interruption()) throw DevInterrupted(signal);
}

void DevService::pause(std::chrono::duration<double> duration) {
  throw_if_interrupted();
  system->sleep_for(duration);
  throw_if_interrupted();
}

}  // namespace corvix::app::services::dev
