// corvix app init <path> --repo-url <url> [--branch <b>] [--credential-username <u>] [--json]
#include "commands.h"
#include "corvix/app/services/repolane.h"
#include "corvix/support/stop_signals.h"
#include "render.h"

namespace corvix::host {

// Option values live in a shared Args so they outlive this function, because the callback runs
// only after parsing. exit_code is captured by reference, so the caller's int must live until the
// callback has run.
void add_init_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("init", "bind a project directory to the app's repository");
  struct Args {
    std::string path;
    std::string repo_url;
    // Starts at the default branch. capture_default_str on --branch shows this value in the help
    // text.
    std::string branch{app::domain::GIT_DEFAULT_BRANCH};
    std::string credential_username;
    bool json = false;
  };
  auto args = std::make_shared<Args>();
  cmd->add_option("path", args->path, "project directory (created when missing)")->required();
  cmd->add_option("--repo-url", args->repo_url, "URL of the app's repository")->required();
  cmd->add_option("--branch", args->branch, "the app's branch")->capture_default_str();
  cmd->add_option("--credential-username", args->credential_username, "platform Git user name to pin for the URL");
  cmd->add_flag("--json", args->json, "print the result record as JSON");
  cmd->callback([args, &exit_code] {
    // Held for the whole callback, covering the service calls below.
    support::StopOnSignals stop_on_signals;
    exit_code = render_outcome(args->json, [&] {
      app::services::repolane::GitService service;
      // Called with install turned off before initialize is attempted.
      service.ensure_environment({.install = false});
      std::optional<std::string> username;
      // An empty --credential-username is treated as not given, so initialize receives no
      // username.
      if (!args->credential_username.empty()) username = args->credential_username;
      return service.initialize(args->path, {.repo_url = args->repo_url,
                                             .branch = args->branch,
                                             .credential_username = username});
    });
  });
}

}  // namespace corvix::host
