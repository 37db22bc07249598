// corvix app push <path> --repo-url <url> --message <m> [--branch <b>] [--json]
#include "commands.h"
#include "corvix/app/services/repolane.h"
#include "corvix/support/stop_signals.h"
#include "render.h"

namespace corvix::host {

// Uses the same pattern as init and probe. Path, --repo-url and --message are all required, and
// only --branch has a default.
void add_push_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("push", "commit the working tree and push it to the app's repository");
  struct Args {
    std::string path;
    std::string repo_url;
    std::string message;
    std::string branch{app::domain::GIT_DEFAULT_BRANCH};
    bool json = false;
  };
  auto args = std::make_shared<Args>();
  // The directory must exist before push is attempted; CLI11 checks this while parsing.
  cmd->add_option("path", args->path, "bound project directory")->required()->check(CLI::ExistingDirectory);
  cmd->add_option("--repo-url", args->repo_url, "URL of the app's repository")->required();
  cmd->add_option("--message", args->message, "commit message")->required();
  cmd->add_option("--branch", args->branch, "the app's branch")->capture_default_str();
  cmd->add_flag("--json", args->json, "print the result record as JSON");
  cmd->callback([args, &exit_code] {
    support::StopOnSignals stop_on_signals;
    exit_code = render_outcome(args->json, [&] {
      app::services::repolane::GitService service;
      // Runs before push_all, with install turned off, as init and probe do.
      service.ensure_environment({.install = false});
      // The value push_all returns becomes the outcome that render_outcome prints.
      return service.push_all(args->path,
                              {.repo_url = args->repo_url, .message = args->message, .branch = args->branch});
    });
  });
}

}  // namespace corvix::host
