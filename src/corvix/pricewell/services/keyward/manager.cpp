/*
 * Guards the job directory and the request text before a job runs, and holds the PricewellKeyward
 * constructor, the status lookup and the choice of root directory. A job id must be valid UTF-8, a
 * single file name and at most MAX_JOB_ID_BYTES long. _build_root_dir checks the id, resolves the
 * base directory and appends the id to it. make_job_directory then creates the directory, or
 * accepts an existing one only if it is a real directory owned by this user with no group or other
 * write bits. require_utf8_request walks every string and member name in the request, so the JSON
 * files written later hold only UTF-8.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "corvix/pricewell/api/scenarios.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/path_resolution.h"
#include "corvix/support/text.h"
#include "internal.h"

namespace corvix::pricewell::services::keyward {
namespace {

namespace fs = std::filesystem;
using domain::PricewellConfigError;

bool is_one_file_name(std::string_view id) {
  // The set of characters is built with an explicit length of 3 so that the NUL byte belongs to
  // it; a plain string literal would stop at the NUL.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Missing directories on the way to a job directory, made as it is: no one
// but this user may write them, whatever the umask.
void make_parents(const fs::path& dir) {
  std::error_code error;
  // The recursion climbs until it meets an existing directory or an empty path; the parent_path()
  // != dir test stops it at the root, whose parent is itself.
  if (dir.empty() || fs::is_directory(dir, error)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) make_parents(dir.parent_path());
  // EEXIST is tolerated so that a path created meanwhile by another process does not fail the
  // call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
}

// What the job writes and reads back by name (its files, the export, the
// upload's file) is safe from other users only in a directory that no one
// else may change: one owned by this user that neither group nor others may
// write (the sticky bit does not help, it still lets others add names).
void require_private_job_directory(const fs::path& dir) {
  // O_NOFOLLOW and O_DIRECTORY make the open fail on a symlink or a non-directory, and fstat on
  // the descriptor examines the directory that was actually opened rather than looking the path up
  // again.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + dir.string());
  struct stat st {};
  const int examined = ::fstat(fd, &st);
  // errno is saved here because close() may overwrite it.
  const int err = errno;
  ::close(fd);
  if (examined != 0) throw std::system_error(err, std::generic_category(), "cannot read " + dir.string());
  if (st.st_uid != ::geteuid())
    throw PricewellConfigError("任务目录不属于当前用户（属主 uid " + std::to_string(st.st_uid) + "），不能使用：" +
                               dir.string());
  // 022 tests the group and other write bits: mode 0755 passes, while 0775 or 0757 is refused, and
  // the message shows the mode as four octal digits.
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw PricewellConfigError("任务目录可被其他用户写入（权限 " + std::string(mode) + "），不能使用：" + dir.string() +
                               "（请执行 chmod go-w）");
  }
}

void require_utf8(std::string_view text, const char* what) {
  if (!support::is_valid_utf8(text))
    throw PricewellConfigError(std::string(what) + "不是有效的 UTF-8 文本：" + support::escape_invalid_utf8(text));
}

}  // namespace

void detail::require_utf8_request(const PricewellScenarioRequest& request) {
  if (request.job_id) require_utf8(*request.job_id, "任务编号");
  if (request.site) require_utf8(*request.site, "站点");
  if (request.output_dir) require_utf8(*request.output_dir, "输出目录");
  if (!request.params) return;
  // Every name and text at any depth; the first bad one is named.
  std::vector<const Json*> pending{&*request.params};
  // An explicit stack replaces recursion, so deeply nested params cannot exhaust the call stack;
  // numbers, booleans and null need no check.
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      require_utf8(value->get_ref<const std::string&>(), "任务参数的值");
    } else if (value->is_object()) {
      for (const auto& [name, member] : value->items()) {
        require_utf8(name, "任务参数名");
        pending.push_back(&member);
      }
    } else if (value->is_array()) {
      for (const Json& element : *value) pending.push_back(&element);
    }
  }
}

void _require_job_id_file_name(std::string_view job_id) {
  // The UTF-8 check comes first, so the later error messages quote valid text; the length limit
  // counts bytes, not characters.
  require_utf8(job_id, "任务编号");
  if (!is_one_file_name(job_id))
    throw PricewellConfigError("任务编号必须是单个文件名（不能为空，不能是 . 或 ..，不能包含 /、\\ 或空字符）：" +
                               std::string(job_id));
  if (job_id.size() > MAX_JOB_ID_BYTES)
    throw PricewellConfigError("任务编号过长：最多 " + std::to_string(MAX_JOB_ID_BYTES) + " 字节，实际 " +
                               std::to_string(job_id.size()) + " 字节");
}

void detail::make_job_directory(const fs::path& dir, std::string_view job_id, bool new_only) {
  make_parents(dir.parent_path());
  // mkdir() never follows a link in the last component: one there is EEXIST.
  if (::mkdir(dir.c_str(), 0755) == 0) {
    // A freshly made directory is checked too, because its final mode depends on the umask.
    require_private_job_directory(dir);
    return;
  }
  const int err = errno;
  if (err != EEXIST) throw std::system_error(err, std::generic_category(), "cannot create " + dir.string());
  struct stat st {};
  // lstat is used rather than stat, so a symlink at the job name is reported as one instead of
  // being followed.
  if (::lstat(dir.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read " + dir.string());
  if (S_ISLNK(st.st_mode))
    throw PricewellConfigError("任务编号 " + std::string(job_id) + " 处是符号链接，不能用作任务目录");
  if (!S_ISDIR(st.st_mode))
    throw PricewellConfigError("任务编号 " + std::string(job_id) + " 处已有同名文件，不能用作任务目录");
  // With new_only, which run sets for remote callers, an existing job directory is never reused.
  if (new_only) throw PricewellConfigError("任务编号已被使用：" + std::string(job_id) + "（请换一个任务编号）");
  // An existing directory is reused only if it passes the same owner and mode check as a new one.
  require_private_job_directory(dir);
}

// Missing options fall back in turn: settings are loaded from config, the key provider is built
// from settings_, and the sleeper is the runtime one. Building the provider from settings_ relies
// on settings_ being declared before api_key_provider_, since members are initialized in
// declaration order.
PricewellKeyward::PricewellKeyward(KeywardOptions options)
    : settings_(options.settings ? std::move(*options.settings) : config::load_settings()),
      jwt_(std::move(options.jwt)),
      session_id_(std::move(options.session_id)),
      collection_submitter_(std::move(options.collection_submitter)),
      api_key_provider_(options.api_key_provider ? std::move(options.api_key_provider)
                                                 : std::make_shared<accounts::PricewellApiKeyProvider>(settings_)),
      refill_sleeper_(options.refill_sleeper ? std::move(options.refill_sleeper) : detail::loop_sleeper()),
      upload_client_(std::move(options.upload_client)),
      remote_caller_(options.remote_caller) {}

RefillSleeper detail::loop_sleeper() {
  return [](std::chrono::duration<double> wait) -> Task<void> {
    // A duration beyond the clock's range would overflow the conversion.
    const std::chrono::duration<double> pause = std::min(wait, std::chrono::duration<double>(1e9));
    co_await support::runtime::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause));
  };
}

Json PricewellKeyward::scenarios() const { return api::scenarios::list_scenarios(); }

std::optional<Json> PricewellKeyward::job_status(std::string_view job_id) const {
  const auto missing = [&] { return PricewellConfigError("任务不存在：" + support::escape_invalid_utf8(job_id)); };
  // An id that is not a single file name gets the same not-found error as an unknown job, and it
  // is rejected before any path is built from it.
  if (!is_one_file_name(job_id)) throw missing();
  // Only the settings' output directory is searched here; a per-request output_dir plays no part
  // in the lookup.
  const fs::path result_path = settings_.output_dir / std::string(job_id) / std::string(RESULT_FILE);
  std::error_code error;
  if (!fs::exists(result_path, error)) throw missing();
  Json record = support::read_json_file(result_path);
  // A file holding JSON null yields nullopt; any other value that is not an object throws
  // std::invalid_argument.
  if (record.is_null()) return std::nullopt;
  if (!record.is_object())
    throw std::invalid_argument(result_path.string() + " must hold an object, not " + record.type_name());
  return record;
}

fs::path PricewellKeyward::_build_root_dir(const PricewellScenarioRequest& request, std::string_view job_id) const {
  _require_job_id_file_name(job_id);
  // A non-empty output_dir from the request wins, with a leading ~ expanded; otherwise the
  // settings' directory is used.
  const fs::path base = request.output_dir && !request.output_dir->empty()
                            ? support::expand_user(fs::path(*request.output_dir))
                            : settings_.output_dir;
  std::error_code error;
  const auto resolved = support::resolve_path(base, error);
  if (!resolved) throw std::system_error(error, "cannot resolve the job base directory " + base.string());
  // Its path goes into result.json, which holds only UTF-8.
  require_utf8(resolved->string(), "任务目录的路径");
  return *resolved / std::string(job_id);
}

}  // namespace corvix::pricewell::services::keyward
