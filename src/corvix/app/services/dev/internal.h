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

// `path` with a leading "~" expanded, made absolute and resolved (links
// followed as far as the path exists); when the system refuses the
// resolution (a link loop, a NUL character) its lexical absolute form.
std::filesystem::path resolve_user_path(const std::filesystem::path& path);

// Whether `path` names a directory, or a regular file, links followed.
// Absence is an answer; another refusal of the file system (no permission
// to look) throws std::system_error.
bool is_existing_directory(const std::filesystem::path& path);
bool is_existing_regular_file(const std::filesystem::path& path);

// Whether `path` itself is a symbolic link; false when nothing is there or
// the system refuses to say.
bool is_symbolic_link(const std::filesystem::path& path);

// Throws AppProjectError APP-DEV-STATE when `path` itself is a symbolic
// link: the state directory `.corvix` and the files of the preview in it are
// never reached through one, which could lead out of the project.
void refuse_symbolic_link(const std::filesystem::path& path);

}  // namespace corvix::app::services::dev::internal
