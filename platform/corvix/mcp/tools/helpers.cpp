#include "corvix/mcp/tools/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "corvix/auth.h"
#include "corvix/support/atomic_file.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/log.h"

namespace corvix::mcp::tools::helpers {

namespace fs = std::filesystem;

namespace {

// Reads the whole file when it is a regular file only its owner may use.
std::optional<std::string> read_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> content;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    if ((info.st_mode & 077) != 0) {
      static const corvix::support::Logger logger("corvix.mcp");
      logger.warning("会话文件 %s 的权限过宽（应为 0600），已忽略", path.string());
    } else {
      std::string text;
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 1024 * 1024) break;
      }
      content = std::move(text);
    }
  }
  ::close(fd);
  return content;
}

}  // namespace

std::optional<fs::path> session_file_path() { return corvix::auth::session_file_path(); }

std::optional<std::string> get_session_id() {
  const char* env = std::getenv(SESSION_ID_ENV);
  if (env && *env) return std::string(env);
  const std::optional<fs::path> path = session_file_path();
  if (!path) return std::nullopt;
  const std::optional<std::string> text = read_private_file(*path);
  if (!text) return std::nullopt;
  try {
    const corvix::support::Json record = corvix::support::parse_json_text(*text);
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find("session_id");
    if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_session_id(const std::string& session_id) {
  const std::optional<fs::path> path = session_file_path();
  if (!path) throw std::runtime_error("no session file: neither CORVIX_SESSION_FILE nor HOME is set");
  fs::create_directories(path->parent_path());
  corvix::support::Json record = corvix::support::Json::object();
  if (const std::optional<std::string> text = read_private_file(*path)) {
    try {
      corvix::support::Json existing = corvix::support::parse_json_text(*text);
      if (existing.is_object()) record = std::move(existing);
    } catch (const std::exception&) {
    }
  }
  record["session_id"] = session_id;
  corvix::support::write_file_atomically(*path, corvix::support::dump_compact(record) + "\n",
                                        corvix::support::FileAccess::owner_only);
}

}  // namespace corvix::mcp::tools::helpers
