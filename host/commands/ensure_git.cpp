// corvix app ensure-git [--install] [--json]
#include "commands.h"
#include "corvix/app/services/tolvane.h"
#include "corvix/support/stop_signals.h"
#include "render.h"

namespace corvix::host {

// Registers `ensure-git`. The two flags live in shared pointers because the callback outlives this
// function and reads them after parsing. Without `--install`, `ensure` receives `install = false`,
// so the service is only asked to check.
void add_ensure_git_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("ensure-git", "check for a usable Git, and install it on request");
  auto install = std::make_shared<bool>(false);
  auto json = std::make_shared<bool>(false);
  cmd->add_flag("--install", *install, "install or upgrade Git when it is missing or too old");
  cmd->add_flag("--json", *json, "print the status record as JSON");
  cmd->callback([install, json, &exit_code] {
    // Lives until `render_outcome` returns, so signal handling covers the whole check or install,
    // as it does for the migrate commands.
    support::StopOnSignals stop_on_signals;
    exit_code = render_outcome(*json, [&] {
      app::services::tolvane::TolvaneService service;
      return service.ensure({.install = *install});
    });
  });
}

}  // namespace corvix::host
