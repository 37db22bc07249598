// 本地看板开发预览的环境准备与双进程编排。
//
// The local development preview of a Vantry dashboard-app template project.
// run() checks the template project, has it generate and check its `.env`,
// prepares the backend's virtual environment and both halves' dependencies
// (each command in the foreground of the user's terminal), starts the
// backend development server (with reload) and the frontend development
// server on free loopback ports, records them in the project's state file
// `.corvix/dev.json`, supervises them until one exits or the user interrupts,
// and stops them. status() tells from that file and from live probes whether
// a preview of a given project runs, and never trusts a port that merely
// answers.
//
// The state file is the only thing shared between processes: one supervising
// process writes and removes it, any number of status() calls read it. Its
// text is fixed: UTF-8, two-space indentation, keys in the order of the
// record, no line break after the closing brace (CR LF line ends on Windows).
//
// A DevService keeps its construction values only. Its calls block the
// calling thread and start no thread; the development servers run as child
// processes, each leading a process group (a session) of its own, so that a
// stop reaches everything a server started. The operating system is reached
// through a DevSystem, which tests replace one call at a time.
//
// Every private step is a protected virtual member so that a derived class
// can replace any one of them.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvix/app/domain/exceptions.h"
#include "corvix/support/child_process.h"
#include "corvix/support/json.h"
#include "corvix/support/process.h"

namespace corvix::app::services::dev {

using Json = ::corvix::support::Json;
using Environment = ::corvix::support::Environment;
// The development servers of one preview, in start order (backend first).
using Children = std::vector<std::unique_ptr<support::ChildProcess>>;

// First port tried for the backend, and for the frontend, when none is given.
inline constexpr long long DEFAULT_BACKEND_PORT = 8035;
inline constexpr long long DEFAULT_FRONTEND_PORT = 5173;
// Consecutive ports one scan covers, the first one included.
inline constexpr long long PORT_SCAN_ATTEMPTS = 100;
// Seconds each development server has to become ready.
inline constexpr double STARTUP_TIMEOUT_SECONDS = 60.0;
// Written into and required of the state file.
inline constexpr long long DEV_STATE_SCHEMA_VERSION = 1;
// Where the state file lies under the project root.
inline const std::filesystem::path DEV_STATE_RELATIVE_PATH = std::filesystem::path(".corvix") / "dev.json";

// The only address probed and served: the IPv4 loopback address.
inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";
// The backend's health endpoint, which answers 200 once it is ready.
inline constexpr std::string_view HEALTH_PATH = "/__vantry_healthz";

// A key line of an environment file: this pattern matches at its start and
// group 1 is the key. `\s` is the white space of support::is_unicode_space.
inline constexpr std::string_view ENV_KEY_RE = R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=)";

// The files a template project must hold, relative to its root, in the
// order in which missing ones are listed.
inline constexpr std::array<std::string_view, 7> REQUIRED_TEMPLATE_FILES = {
    ".env.example",          "scripts/init_env.py",     "scripts/check_startup.py", "requirements.txt",
    "frontend/package.json", "frontend/pnpm-lock.yaml", "backend/app.py"};

// The environment variable that names the Python which runs the template's
// `scripts/init_env.py`, and its default. A bare name is looked up on the
// search path.
inline constexpr std::string_view PYTHON_ENV_VAR = "CORVIX_DEV_PYTHON";
inline constexpr std::string_view DEFAULT_PYTHON = "python3";

// What the preview asks of the operating system. The base class is the real
// machine; a test derives from it and replaces single calls (a clock that
// never sleeps, Windows rules, a recording process runner). Implementations
// must stay usable for the lifetime of every service built on them.
class DevSystem {
 public:
  virtual ~DevSystem();

  // True where the rules of Windows apply: its process tools (tasklist,
  // taskkill), CR LF line ends, executable extensions, path comparison.
  virtual bool windows();
  // The environment in which tools are looked up and that children get.
  virtual Environment environment();
  // The id of this process, the supervisor of the previews it runs.
  virtual long long process_id();
  // The wall clock, for the state file's start time.
  virtual std::chrono::system_clock::time_point utc_now();
  // A monotonic clock for time limits, and sleeping on it. sleep_for may
  // return early when an interrupt arrives.
  virtual std::chrono::steady_clock::time_point monotonic_now();
  virtual void sleep_for(std::chrono::duration<double> duration);
  // The signal number of the first interrupt (SIGINT, SIGTERM, SIGHUP) since
  // interrupts were caught; 0 when none arrived or none are caught.
  virtual int interruption();
  // A child whose output is captured, under a time limit (the Windows process
  // query and tree kill, the pnpm version probe). Throws what
  // support::run_process throws.
  virtual support::ProcessResult run_captured(const support::ProcessOptions& options);
  // kill(pid, signal): 0 when sent, otherwise the errno of the refusal. A
  // negative pid names a process group; 0 and -1 (our own group, every
  // process) are refused with EINVAL.
  virtual int send_signal(long long pid, int signal);
  // Whether a live (not yet ended) process of the group is left.
  virtual bool process_group_alive(long long pgid);
  // Starts a long-running or foreground child. Throws support::SpawnError.
  virtual std::unique_ptr<support::ChildProcess> start_child(const support::ChildOptions& options);
  // Turns SIGINT, SIGTERM and SIGHUP into interrupts (see interruption())
  // and ignores SIGPIPE, until the returned guard goes away, which puts back
  // what was there before. One guard at a time in a process.
  virtual std::shared_ptr<void> catch_interrupts();
};

// An interrupt (SIGINT, SIGTERM or SIGHUP) ended a wait: the preview is to
// stop. Not an app error. run() lets it out only while it prepares the
// project, before any server runs; the front end then ends as a program
// ends on that signal.
class DevInterrupted : public std::runtime_error {
 public:
  explicit DevInterrupted(int signal);
  int signal() const noexcept { return signal_; }

 private:
  int signal_;
};

struct DevServiceOptions {
  // The operating system; the real machine when null.
  std::shared_ptr<DevSystem> system;
  // The Python that runs the template's scripts/init_env.py; when absent or
  // empty the environment's PYTHON_ENV_VAR, else DEFAULT_PYTHON.
  std::optional<std::string> python;
  // Where run() prints its three texts; standard output when null. Must
  // outlive the service.
  std::ostream* output = nullptr;
  // The descriptor that becomes the standard output of every child (the
  // preparation commands and both servers), so that a caller whose own
  // standard output carries a result can send theirs elsewhere; the
  // service's standard output when absent. Must stay open while run() runs.
  std::optional<int> child_stdout;
};

struct RunOptions {
  // The loopback ports of the two servers; a free one is chosen for each
  // that is absent.
  std::optional<long long> backend_port;
  std::optional<long long> frontend_port;
};

// What a foreground command is for: its stage name, and entries that end the
// detail of its failure.
struct CommandStage {
  std::string stage;
  // A JSON object, or nothing.
  std::optional<Json> context;
};

// The values of one state file besides those the writer adds itself.
struct StateValues {
  long long backend_port = 0;
  long long frontend_port = 0;
  long long backend_pid = 0;
  long long frontend_pid = 0;
};

// 准备模板项目并启动本地后端 reload 与前端热更新服务。
class DevService {
 public:
  explicit DevService(DevServiceOptions options = {});
  virtual ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // The status record of the preview of the project at `path` (a leading "~"
  // expanded, made absolute, symbolic links resolved). Keys, short form:
  // project_root, state_file, running, active, identity_verified,
  // ports_reused, status, message; full form: the first six, the state
  // file's own keys, then status, supervisor_running, backend_running,
  // frontend_running, backend_ready, frontend_ready, backend_url,
  // frontend_url, message. `status` is one of not_running, invalid,
  // identity_mismatch, running, starting, stale. Every defect of the state
  // file is a record, never an error. Reads only.
  // Throws AppProjectError APP-DEV-PROJECT when `path` is not an existing
  // directory, and std::system_error when the file system refuses to say
  // whether the state file exists.
  Json status(const std::filesystem::path& path = ".");

  // Runs the preview of the project at `path` until a server exits or an
  // interrupt (Ctrl-C, SIGTERM, SIGHUP) arrives; blocks the caller all that
  // time. Prints two lines once both servers are ready (where they answer,
  // and the dev-status command that checks the preview's identity), and
  // "\n正在停止本地开发预览。" when an interrupt stops a running preview.
  // However the preview ends, its servers are stopped (everything they
  // started with them) and its state file is removed. An exclusive lock
  // beside the state file (`.corvix/dev.lock`) keeps a second run of the
  // same project out for the whole run. A `.corvix`, `dev.lock` or
  // `dev.json` that is a symbolic link is refused (APP-DEV-STATE), never
  // followed.
  // Returns normally only after an interrupt stopped the servers. Throws
  // AppProjectError (APP-DEV-PROJECT, APP-DEV-ALREADY-RUNNING,
  // APP-DEV-STATE, APP-DEV-ARGUMENT, APP-DEV-TOOL,
  // APP-DEV-PACKAGE-MANAGER, APP-DEV-PORT, APP-DEV-COMMAND, APP-DEV-ENV,
  // APP-DEV-RUNTIME), and DevInterrupted for an interrupt that came while
  // the project was being prepared (the command then running is stopped and
  // reaped first).
  void run(const std::filesystem::path& path = ".", const RunOptions& options = {});

 protected:
  // --- State file ---
  // `root` joined with DEV_STATE_RELATIVE_PATH; touches no file.
  virtual std::filesystem::path _state_path(const std::filesystem::path& root);
  // Writes the state record of this supervisor atomically (through
  // ".dev.json.<pid>.tmp", created exclusively). Creates `.corvix` when
  // missing, whose failure passes as std::filesystem::filesystem_error.
  // Throws AppProjectError APP-DEV-STATE (with the cause) when the write or
  // the rename fails, an earlier state file then left as it was, and when
  // `.corvix` is a symbolic link, which is never followed.
  virtual void _write_state(const std::filesystem::path& root, const StateValues& values);
  // Deletes the state file only when it records `supervisor_pid` as its
  // writer and the path still names the very file that was read; never
  // through a symbolic link (`.corvix` or `dev.json`). Reports nothing,
  // whatever it finds.
  virtual void _remove_state(const std::filesystem::path& root, long long supervisor_pid);

  // --- Probes: false for every ordinary way of failing ---
  // Whether a process with this id exists (signal 0; on Windows tasklist).
  virtual bool _is_process_running(long long pid);
  // Whether 127.0.0.1:`port` answers one GET of HEALTH_PATH with 200 within
  // a second. Never goes through a proxy.
  virtual bool _is_backend_ready(long long port);
  // Whether a TCP connection to 127.0.0.1:`port` opens within 0.25 seconds.
  // Throws std::system_error only when no socket can be created.
  virtual bool _is_port_open(long long port);

  // --- Status ---
  // The comparison form of a path: "~" expanded, absolute, resolved as far as
  // it exists; on Windows lower-cased with every "/" turned into "\".
  virtual std::string _normalize_path(const std::filesystem::path& path);
  // True for a JSON integer above 0 (not a boolean, not a number with a
  // fraction or exponent); `value` is null for a missing key.
  static bool _is_positive_integer(const Json* value);

  // --- Development servers ---
  // Starts `args` (no shell) in `cwd` with the terminal's streams, as the
  // leader of a new session, with the environment overlaid by `env`.
  // Throws AppProjectError APP-DEV-COMMAND (with the cause) when it cannot.
  virtual std::unique_ptr<support::ChildProcess> _start_process(const std::vector<std::string>& args,
                                                                const std::filesystem::path& cwd,
                                                                const std::optional<Environment>& env = std::nullopt);
  // Return once the backend answers its health endpoint, or the frontend's
  // port accepts a connection. Throw AppProjectError APP-DEV-RUNTIME when
  // the child ends first or STARTUP_TIMEOUT_SECONDS pass, DevInterrupted on
  // an interrupt.
  virtual void _wait_for_backend(support::ChildProcess& process, long long port);
  virtual void _wait_for_port(support::ChildProcess& process, long long port);
  // Watches the children every half second and throws AppProjectError
  // APP-DEV-RUNTIME with the exit status of the first that ended (list
  // order), or DevInterrupted on an interrupt. Never returns.
  virtual void _wait_for_processes(Children& processes);
  // Stops the children, the last started first: each one's whole process
  // group is asked to end (SIGTERM; on Windows taskkill of its tree), also
  // when the child itself has ended already, and after 5 seconds whatever is
  // left of the group is killed. Raises nothing and is not cut short by an
  // interrupt. Safe on a list whose children have ended.
  virtual void _stop_processes(Children& processes);

  // --- Ports ---
  // Throws AppProjectError APP-DEV-ARGUMENT for a given port outside
  // 1..65535 (backend first) or for two equal given ports.
  virtual void _validate_ports(std::optional<long long> backend_port, std::optional<long long> frontend_port);
  // (backend, frontend): given ports checked free, absent ones found by a
  // scan from the defaults that skips the ports already taken by this
  // selection. Throws AppProjectError APP-DEV-PORT.
  virtual std::pair<long long, long long> _select_ports(std::optional<long long> backend_port,
                                                        std::optional<long long> frontend_port);
  // Throws AppProjectError APP-DEV-PORT when `port` does not bind.
  virtual void _check_port(long long port);
  // The first port from `preferred_port` on (at most PORT_SCAN_ATTEMPTS, never
  // above 65535) that is not in `excluded` and binds. Throws
  // AppProjectError APP-DEV-PORT with a fix hint when there is none.
  virtual long long _find_available_port(long long preferred_port, const std::set<long long>& excluded);
  // Whether a TCP socket binds to 127.0.0.1:`port` (no address reuse); the
  // socket is closed again. Throws std::system_error only when no socket can
  // be created.
  virtual bool _is_port_available(long long port);

  // --- Preparation ---
  // The path under which the search path's lookup finds the program `name`
  // (Windows rules: with its extension). Throws AppProjectError APP-DEV-TOOL
  // with `message` when there is none.
  virtual std::string _find_tool(const std::string& name, const std::string& message);
  // Runs `args` (no shell) in `cwd` in the foreground: the terminal's
  // streams, the service's environment, no time limit, as the leader of a
  // session (and process group) of its own. Returns when it exited with 0.
  // Throws AppProjectError APP-DEV-COMMAND with the command-failure detail
  // (stage, command, cwd, return_code, then the stage's context) when it
  // cannot start or exits otherwise, and DevInterrupted on an interrupt,
  // which is passed on to the command's whole group; what is left of the
  // group after about a second is killed, and the command reaped.
  virtual void _run_command(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                            const std::string& failure_message, const CommandStage& stage);
  // The resolved project root ("~" expanded, absolute, links followed).
  // Throws AppProjectError APP-DEV-PROJECT when it is no directory (or its
  // path is not UTF-8) or lacks one of REQUIRED_TEMPLATE_FILES.
  virtual std::filesystem::path _prepare_root(const std::filesystem::path& path);
  // Runs the template's scripts/init_env.py with the configured Python.
  virtual void _initialize_env(const std::filesystem::path& root);
  // Throws AppProjectError APP-DEV-ENV unless `.env` exists, defines every
  // key of `.env.example` (neither with a key twice) and gives
  // INTERNAL_API_TOKEN a real value.
  virtual void _validate_env(const std::filesystem::path& root);
  // The keys of an environment file. Throws AppProjectError APP-DEV-ENV when
  // it cannot be read (or is not UTF-8) or defines a key twice.
  virtual std::set<std::string> _read_env_keys(const std::filesystem::path& path);
  // The trimmed value of the first line that begins with `key` and "=", or
  // nothing. Throws AppProjectError APP-DEV-ENV when the file cannot be read.
  virtual std::optional<std::string> _read_env_value(const std::filesystem::path& path, const std::string& key);
  // The interpreter of the project's `.venv`, created with `uv venv` for the
  // version in `.python-version` when it is missing. Throws AppProjectError
  // APP-DEV-PROJECT or APP-DEV-COMMAND.
  virtual std::string _ensure_virtualenv(const std::filesystem::path& root, const std::string& uv);
  // The package-manager record (command, package_manager,
  // package_manager_version, package_manager_via) for the exact pnpm that
  // `frontend/package.json` pins: through corepack when it is installed,
  // else an installed pnpm of exactly that version. Throws AppProjectError
  // APP-DEV-PROJECT, APP-DEV-PACKAGE-MANAGER or APP-DEV-TOOL.
  virtual Json _resolve_package_manager(const std::filesystem::path& frontend);
  // Throws AppProjectError APP-DEV-ALREADY-RUNNING when status() says a
  // preview of `root` is active; otherwise removes whatever is at the state
  // path (AppProjectError APP-DEV-STATE when it cannot).
  virtual void _ensure_no_active_state(const std::filesystem::path& root);

  // Sleeps through the system and throws DevInterrupted when an interrupt
  // has arrived.
  void pause(std::chrono::duration<double> duration);
  void throw_if_interrupted();

  const std::shared_ptr<DevSystem> system;
  const std::optional<std::string> python;
  std::ostream& output;
  const std::optional<int> child_stdout;

 private:
  void wait_until_ready(support::ChildProcess& process, long long port, bool backend);
  void stop_one(support::ChildProcess& child);
  // Where the search path's lookup (relative entries made absolute) finds
  // `name`, or nothing.
  std::optional<std::string> lookup(const std::string& name);
  // Waits for a foreground command; see _run_command.
  int wait_in_foreground(support::ChildProcess& child);
  void serve(const std::filesystem::path& root, const std::string& interpreter, const std::vector<std::string>& frontend,
             long long backend_port, long long frontend_port, Children& processes);
};

}  // namespace corvix::app::services::dev
