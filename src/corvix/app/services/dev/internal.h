// Helpers shared by the files of the dev service.
#pragma once

#include <filesystem>
#include <string>

#include "corvix/app/domain/exceptions.h"

namespace corvix::app::services::dev::internal {

// Throws AppProjectError. Inside a catch handler, raise_from() keeps the
// error being handled as the cause.
[[noreturn]] void raise(const std::string& code, const std::string& message, domain::ErrorExtras extras = {});
[[noreturn]] void raise_from(const std::string& code, const std::string& message, domain::ErrorExtras extras = {});

// A path as text for messages and records; bytes that are not UTF-8 become
// U+FFFD so that the text can always be rendered.
std::string path_text(const std::filesystem::path& path);

}  // namespace corvix::app::services::dev::internal
