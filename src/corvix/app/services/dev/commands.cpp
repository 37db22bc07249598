// Foreground commands of the preparation, and the lookup of tools.
#include <signal.h>

#include <filesystem>
#include <string>

#include "corvix/app/services/dev.h"
#include "corvix/app/services/dev/internal.h"
#include "corvix/support/executable_lookup.h"
#include "corvix/support/shell_quote.h"
#include "corvix/support/text.h"

namespace corvix::app::services::dev {
namespace {

using namespace std::chrono_literals;

// How long a foreground command has to end by itself after an interrupt.
constexpr auto kForegroundGrace = 1s;
constexpr auto kForegroundPoll = 100ms;
constexpr auto kGracePoll = 50ms;

}  // namespace

std::optional<std::string> DevService::lookup(const std::string& name) {
  const Environment environment = system->environment();
  const bool windows = system->windows();
  support::LookupRules rules{.windows = windows};
  if (windows) {
    const auto pathext = environment.find("PATHEXT");
    if (pathext != environment.end() && !pathext->second.empty()) rules.pathext = pathext->second;
  }
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (!error) rules.relative_to = cwd.string();
  // An unset PATH means the system's default; an empty one names nothing.
  const auto path = environment.find("PATH");
  const std::string search_path = path != environment.end() ? path->second : "/bin:/usr/bin";
  if (search_path.empty()) return std::nullopt;
  return support::find_executable(name, search_path, rules);
}

std::string DevService::_find_tool(const std::string& name, const std::string& message) {
  if (auto found = lookup(name)) return *found;
  internal::raise("APP-DEV-TOOL", message);
}

int DevService::wait_in_foreground(support::ChildProcess& child) {
  for (;;) {
    const auto status = child.wait_for(kForegroundPoll);
    // A Ctrl-C that ended the command is the user's interrupt, not a
    // failure of the command.
    const int signal = system->interruption();
    if (!signal) {
      if (status) return *status;
      continue;
    }
    // The command leads a group of its own, which no signal of the terminal
    // or sent to us alone reaches: every interrupt is passed on to the whole
    // group, so that what the command started (an installer's workers) ends
    // with it, and whatever of the group outlives the grace is killed.
    const long long group = child.pid();
    system->send_signal(-group, signal);
    const auto deadline = system->monotonic_now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(kForegroundGrace);
    while ((!child.poll() || system->process_group_alive(group)) && system->monotonic_now() < deadline)
      system->sleep_for(kGracePoll);
    if (system->process_group_alive(group)) system->send_signal(-group, SIGKILL);
    child.kill();
    child.wait();
    throw DevInterrupted(signal);
  }
}

void DevService::_run_command(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                              const std::string& failure_message, const CommandStage& stage) {
  Json detail = Json::object();
  detail["stage"] = stage.stage;
  detail["command"] = support::decode_utf8_lossy(system->windows() ? support::windows_command_line(args)
                                                                    : support::posix_command_line(args));
  detail["cwd"] = internal::path_text(cwd);
  auto add_context = [&] {
    if (stage.context && stage.context->is_object())
      for (const auto& [key, value] : stage.context->items()) detail[key] = value;
  };
  const std::string prefix = failure_message + " 阶段：" + stage.stage;

  throw_if_interrupted();
  std::unique_ptr<support::ChildProcess> child;
  try {
    // A session of its own makes the command the leader of a process group
    // that can be signalled whole. It keeps the terminal's streams; having
    // no controlling terminal, it can read and set them without being
    // stopped as a background job would be.
    child = system->start_child({.argv = args,
                                 .cwd = cwd.string(),
                                 .env = system->environment(),
                                 .new_session = true,
                                 .stdout_fd = child_stdout});
  } catch (const support::SpawnError&) {
    add_context();
    internal::raise_from("APP-DEV-COMMAND", prefix + "。", {.detail = detail});
  }
  const int status = wait_in_foreground(*child);
  if (status == 0) return;
  detail["return_code"] = status;
  add_context();
  internal::raise("APP-DEV-COMMAND", prefix + "，退出码：" + std::to_string(status) + "。", {.detail = detail});
}

}  // namespace corvix::app::services::dev
