// The preview run: preparation, the two servers, supervision and clean-up.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <ostream>
#include <string>
#include <system_error>

#include "corvix/app/services/dev.h"
#include "corvix/app/services/dev/internal.h"
#include "corvix/app/services/dev/run_lock.h"
#include "corvix/support/shell_quote.h"
#include "corvix/support/terminal_text.h"

namespace corvix::app::services::dev {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void raise_already_running(const fs::path& root, const Json& record) {
  Json detail = Json::object();
  detail["project_root"] = internal::path_text(root);
  for (const char* key : {"frontend_url", "backend_url"}) {
    const auto it = record.find(key);
    detail[key] = it != record.end() ? *it : Json(nullptr);
  }
  internal::raise("APP-DEV-ALREADY-RUNNING", "当前项目已有本地开发预览进程。",
                  {.fix_hint = "请使用 corvix app dev-status . --json 查看实际地址，或先停止原启动进程。",
                   .detail = std::move(detail)});
}

// The project root as the argument of a command a user may paste: between
// double quotes, or, on POSIX systems when a shell would still expand or
// end something inside double quotes, between single quotes.
std::string pastable(const std::string& root, bool windows) {
  bool special = false;
  for (const unsigned char c : root) special = special || c < 0x20 || c == 0x7f || std::strchr("$`\"\\!'", c);
  if (!windows && special) return support::posix_shell_quote(root);
  return "\"" + root + "\"";
}

std::vector<std::string> extended(std::vector<std::string> command, std::initializer_list<std::string> tail) {
  command.insert(command.end(), tail);
  return command;
}

}  // namespace

void DevService::_ensure_no_active_state(const fs::path& root) {
  const Json record = status(root);
  const auto active = record.find("active");
  if (active != record.end() && active->is_boolean() && active->get<bool>()) raise_already_running(root, record);

  const fs::path state_path = _state_path(root);
  struct stat st;
  if (::stat(state_path.c_str(), &st) != 0) return;
  if (::unlink(state_path.c_str()) != 0) {
    try {
      throw std::system_error(errno, std::generic_category(), "cannot remove " + internal::path_text(state_path));
    } catch (const std::system_error&) {
      internal::raise_from("APP-DEV-STATE", "无法清理失效的开发状态文件：" + internal::path_text(state_path));
    }
  }
}

void DevService::run(const fs::path& path, const RunOptions& options) {
  const auto interrupts = system->catch_interrupts();
  const fs::path root = _prepare_root(path);

  const fs::path state_path = _state_path(root);
  const fs::path lock_path = state_path.parent_path() / "dev.lock";
  internal::refuse_symbolic_link(state_path.parent_path());
  std::optional<internal::RunLock> lock;
  try {
    fs::create_directories(lock_path.parent_path());
    internal::refuse_symbolic_link(lock_path);
    internal::refuse_symbolic_link(state_path);
    lock = internal::RunLock::acquire(lock_path);
  } catch (const std::system_error&) {
    internal::raise_from("APP-DEV-STATE", "无法锁定本地开发状态文件：" + internal::path_text(lock_path));
  }
  // Another run of this project is preparing or running, whatever its state
  // file says yet.
  if (!lock) raise_already_running(root, status(root));

  _ensure_no_active_state(root);
  _validate_ports(options.backend_port, options.frontend_port);
  _find_tool("node", "未检测到 Node.js，请按 frontend/package.json 安装后重试。");
  const std::string uv = _find_tool("uv", "未检测到 uv，请安装 uv 后重试。");
  const Json package_manager = _resolve_package_manager(root / "frontend");
  throw_if_interrupted();
  const auto [backend_port, frontend_port] = _select_ports(options.backend_port, options.frontend_port);
  _initialize_env(root);
  _validate_env(root);
  const std::string interpreter = _ensure_virtualenv(root, uv);
  _run_command({interpreter, (root / "scripts" / "check_startup.py").string(), "--port", std::to_string(backend_port)},
               root, "本地启动环境检查失败。", {.stage = "startup_check"});
  _run_command({uv, "pip", "install", "--python", interpreter, "-r", "requirements.txt"}, root, "后端依赖安装失败。",
               {.stage = "backend_install"});
  const auto frontend_command = package_manager.at("command").get<std::vector<std::string>>();
  _run_command(extended(frontend_command, {"install", "--frozen-lockfile"}), root / "frontend", "前端依赖安装失败。",
               {.stage = "frontend_install", .context = package_manager});
  throw_if_interrupted();

  Children processes;
  std::exception_ptr failure;
  try {
    serve(root, interpreter, frontend_command, backend_port, frontend_port, processes);
  } catch (const DevInterrupted&) {
    output << "\n正在停止本地开发预览。" << std::endl;
  } catch (...) {
    failure = std::current_exception();
  }
  // The clean-up always runs to its end: the stop is not cut short by a
  // second interrupt, and the state file goes even when the stop failed.
  std::exception_ptr stop_failure;
  try {
    _stop_processes(processes);
  } catch (...) {
    stop_failure = std::current_exception();
  }
  _remove_state(root, system->process_id());
  if (stop_failure) std::rethrow_exception(stop_failure);
  if (failure) std::rethrow_exception(failure);
}

void DevService::serve(const fs::path& root, const std::string& interpreter, const std::vector<std::string>& frontend,
                       long long backend_port, long long frontend_port, Children& processes) {
  const std::string backend_text = std::to_string(backend_port);
  const std::string frontend_text = std::to_string(frontend_port);
  const std::string host(LOOPBACK_HOST);

  processes.push_back(_start_process(
      {interpreter, "-m", "uvicorn", "backend.app:app", "--reload", "--host", host, "--port", backend_text}, root));
  _wait_for_backend(*processes.back(), backend_port);

  processes.push_back(_start_process(extended(frontend, {"dev", "--host", host, "--port", frontend_text}),
                                     root / "frontend", Environment{{"APP_DEV_BACKEND_PORT", backend_text}}));
  _wait_for_port(*processes.back(), frontend_port);

  _write_state(root, {.backend_port = backend_port,
                      .frontend_port = frontend_port,
                      .backend_pid = processes[0]->pid(),
                      .frontend_pid = processes[1]->pid()});
  output << "本地开发预览已启动：前端 http://127.0.0.1:" << frontend_text << "，后端 http://127.0.0.1:" << backend_text
         << std::endl;
  // The project's path holds directory names anyone may have chosen (a
  // cloned repository's): an escape sequence or a bidirectional control in
  // it is shown escaped, not acted on by the terminal; such a path is then
  // no longer ready to paste.
  output << support::visible_controls("项目身份校验：corvix app dev-status " +
                                      pastable(internal::path_text(root), system->windows()) + " --json")
         << std::endl;
  _wait_for_processes(processes);
}

}  // namespace corvix::app::services::dev
