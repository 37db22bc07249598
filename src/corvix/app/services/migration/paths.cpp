/*
 * Turns user-supplied paths into absolute, resolved paths and checks that paths built inside a
 * target project stay there. resolve_user_path expands a leading tilde through home_of, makes the
 * path absolute and resolves links as far as the path exists. contained_path and stays_inside both
 * resolve target / relative through support::resolve_path and judge containment with
 * support::path_is_within; contained_path turns a failure into APP-MIGRATION-PATH.
 * checked_document_paths runs these checks on docs, docs/marlo-app and each document before it
 * returns, so a caller gets either every path checked or an exception.
 */
#include "corvix/app/services/migration/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "corvix/app/domain/exceptions.h"
#include "corvix/support/path_resolution.h"

namespace corvix::app::services::migration {
namespace {

namespace fs = std::filesystem;

std::string home_of(const std::string& user) {
  // With no user name, HOME answers whenever it is set, even if it is empty; only an unset HOME
  // falls back to the password entry of the current uid.
  if (user.empty()) {
    if (const char* home = std::getenv("HOME")) return home;
  }
  // The entry's strings must fit in 16384 bytes; when they do not, the call reports an error and
  // the home reads as empty.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  const int rc = user.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                              : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // An empty result means the home is unknown, and expand_user then keeps a "~user" text
  // unchanged.
  if (rc != 0 || !found || !found->pw_dir) return {};
  return found->pw_dir;
}

// "~" and "~user" at the start; an unknown user leaves the text as it is.
std::string expand_user(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  std::size_t slash = text.find('/', 1);
  if (slash == std::string::npos) slash = text.size();
  const std::string user = text.substr(1, slash - 1);
  std::string home = home_of(user);
  if (home.empty() && !user.empty()) return text;
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string out = home + text.substr(slash);
  return out.empty() ? "/" : out;
}

}  // namespace

fs::path resolve_user_path(const fs::path& path) {
  std::string text = expand_user(path.string());
  std::error_code ec;
  // An empty text stands for the working directory.
  fs::path absolute = text.empty() ? fs::current_path(ec) : fs::absolute(fs::path(text), ec);
  // When even an absolute path cannot be formed, the lexically normalised text is returned, and it
  // may still be relative.
  if (ec) return fs::path(text).lexically_normal();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  // weakly_canonical keeps a trailing separator of the input; a directory
  // path is used without one.
  std::string out = resolved.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return fs::path(out);
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // errno is read straight after the failed stat, before any other call can change it.
  return !(errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG);
}

bool is_existing_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// For example, "//a/./b//" gives "//a/b", "///a" gives "/a", and "./" gives ".".
std::string path_text(const std::string& text) {
  if (text.empty()) return ".";
  std::string out;
  std::size_t i = 0;
  if (text[0] == '/') {
    // POSIX keeps exactly two leading slashes apart; any other number is one.
    out = (text.size() > 1 && text[1] == '/' && (text.size() == 2 || text[2] != '/')) ? "//" : "/";
    while (i < text.size() && text[i] == '/') ++i;
  }
  bool first = true;
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + i, end - i);
    if (!part.empty() && part != ".") {
      // `first` keeps a separator from following the leading "/" or "//", and from opening a
      // relative path.
      if (!first) out += '/';
      out.append(part);
      first = false;
    }
    i = end + 1;
  }
  return out.empty() ? "." : out;
}

namespace {

// Where `target` / `relative` leads; a path the file system refuses to
// resolve (a link loop, a name too long) leads nowhere inside.
std::optional<fs::path> followed(const fs::path& target, const fs::path& relative) {
  std::error_code ec;
  return support::resolve_path(target / relative, ec);
}

}  // namespace

bool stays_inside(const fs::path& target, const fs::path& relative) {
  const auto resolved = followed(target, relative);
  // Containment is judged on the resolved path, so a link inside target that points out fails,
  // even though target / relative reads as inside.
  return resolved && support::path_is_within(*resolved, target);
}

fs::path contained_path(const fs::path& target, const fs::path& relative) {
  const auto resolved = followed(target, relative);
  if (!resolved || !support::path_is_within(*resolved, target)) {
    ::corvix::support::Json detail = ::corvix::support::Json::object();
    detail["path"] = relative.string();
    detail["resolved"] = resolved ? ::corvix::support::Json(resolved->string()) : ::corvix::support::Json(nullptr);
    detail["target"] = target.string();
    throw domain::AppProjectError("APP-MIGRATION-PATH", "路径经符号链接指向目标项目之外：" + relative.string(),
                                  {.fix_hint = "删除或改正目标项目中指向项目之外的符号链接后重试。", .detail = detail});
  }
  // The unresolved target / relative is returned, not the resolved path: a path under target whose
  // links led inside it when checked.
  return target / relative;
}

namespace {

const fs::path kDocumentsDir = fs::path("docs") / "marlo-app";

// The document `name` under docs/marlo-app/, refused when it is a link.
fs::path checked_document(const fs::path& target, const char* name) {
  const fs::path relative = kDocumentsDir / name;
  const fs::path path = contained_path(target, relative);
  struct stat st {};
  // lstat sees the entry itself, not what a link points to. A missing document makes lstat fail
  // and is accepted.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ::corvix::support::Json detail = ::corvix::support::Json::object();
    detail["path"] = relative.string();
    detail["target"] = target.string();
    throw domain::AppProjectError("APP-MIGRATION-PATH", "迁移文档不能是符号链接：" + relative.string(),
                                  {.fix_hint = "删除该符号链接后重试；迁移文档由 corvix 生成。", .detail = detail});
  }
  return path;
}

}  // namespace

DocumentPaths checked_document_paths(const fs::path& target) {
  // docs and docs/marlo-app are checked first, so a link at either level is reported under that
  // directory's own name.
  contained_path(target, "docs");
  contained_path(target, kDocumentsDir);
  DocumentPaths paths{
      .migration_plan = checked_document(target, "migration-plan.md"),
      .ui_spec = checked_document(target, "ui-spec.md"),
      .data_spec = checked_document(target, "data-spec.md"),
      .acceptance = checked_document(target, "migration-acceptance.md"),
  };
  struct stat st {};
  // Only data-spec.md has its text kept, so only it must be a regular file when present: a
  // directory raises EISDIR, and any other non-regular kind raises EINVAL.
  if (::lstat(paths.data_spec.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw std::system_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category(),
                            "not a regular file: " + paths.data_spec.string());
  return paths;
}

}  // namespace corvix::app::services::migration
