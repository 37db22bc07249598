// How the migration service turns the paths it is given into the paths it
// works on, and asks whether something exists there.
#pragma once

#include <filesystem>
#include <string>

namespace corvix::app::services::migration {

// A leading "~" or "~user" expanded to that home directory (HOME first for
// the caller's own), made absolute against the working directory, links and
// ".." resolved as far as the path exists; the rest is kept lexically
// normalised. An empty path is the working directory.
std::filesystem::path resolve_user_path(const std::filesystem::path& path);

// Whether something exists at `path`, links followed. Only "no such entry"
// answers (ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG) count as absent; any other
// failure counts as existing, so that reading it then reports the failure.
bool path_exists(const std::filesystem::path& path);

// Whether `path` is a directory, links followed.
bool is_existing_directory(const std::filesystem::path& path);

// The path text with repeated separators and "." components dropped, the
// way a path object prints it ("/a//b/./c/" gives "/a/b/c").
std::string path_text(const std::string& text);

// Whether `target` / `relative`, with every symbolic link of the part that
// exists followed, still lies inside `target` (a resolved directory).
bool stays_inside(const std::filesystem::path& target, const std::filesystem::path& relative);

// `target` / `relative` when it stays inside `target`; otherwise
// AppProjectError APP-MIGRATION-PATH naming `relative`. The files of a task
// and its documents are written and read only through paths checked here,
// so a link in the project cannot send a write, or a read that is copied
// into the project, outside it.
std::filesystem::path contained_path(const std::filesystem::path& target, const std::filesystem::path& relative);

// Where the export writes the four migration documents, all under
// docs/marlo-app/ of the target.
struct DocumentPaths {
  std::filesystem::path migration_plan;
  std::filesystem::path ui_spec;
  std::filesystem::path data_spec;
  std::filesystem::path acceptance;
};

// The document paths of `target` (a resolved directory), checked so that
// nothing is written before every check passed: none leads out of the target
// (contained_path), and no document is itself a symbolic link, since a
// generated document, or the text of data-spec.md that the export keeps, is
// never read or written through one: a link to a private file (the app
// binding, a token in .git/config) would copy it into a tracked document.
// A link is AppProjectError APP-MIGRATION-PATH. An existing data-spec.md
// that is not a regular file (a FIFO, a device, a directory) is refused as
// unreadable, std::system_error, as reading it would be.
DocumentPaths checked_document_paths(const std::filesystem::path& target);

}  // namespace corvix::app::services::migration
