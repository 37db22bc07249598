// corvix app probe <path> --repo-url <url> [--branch <b>] [--username <u>] [--json]
//
// With --username the token comes from CORVIX_GIT_TOKEN: an argument would
// be visible to every user of the machine in the process list.
#include <cstdlib>

#include "commands.h"
#include "corvix/app/services/repolane.h"
#include "corvix/support/stop_signals.h"
#include "render.h"

namespace corvix::host {

// Uses the same shape as init: values in a shared Args that the callback keeps alive, and
// exit_code captured by reference.
void add_probe_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("probe", "read the commit at the tip of the app's remote branch");
  struct Args {
    std::string path;
    std::string repo_url;
    std::string branch{app::domain::GIT_DEFAULT_BRANCH};
    // An optional, so giving --username, even as an empty string, selects the basic-auth probe.
    std::optional<std::string> username;
    bool json = false;
  };
  auto args = std::make_shared<Args>();
  // Unlike init, the directory must already exist; CLI11 rejects the command otherwise.
  cmd->add_option("path", args->path, "working directory for git")->required()->check(CLI::ExistingDirectory);
  cmd->add_option("--repo-url", args->repo_url, "URL of the app's repository")->required();
  cmd->add_option("--branch", args->branch, "the app's branch")->capture_default_str();
  cmd->add_option("--username", args->username,
                  "check these credentials instead of the user's own (token from CORVIX_GIT_TOKEN)");
  cmd->add_flag("--json", args->json, "print the result record as JSON");
  cmd->callback([args, &exit_code] {
    support::StopOnSignals stop_on_signals;
    exit_code = render_outcome(args->json, [&] {
      app::services::repolane::GitService service;
      service.ensure_environment({.install = false});
      std::optional<std::string> sha;
      if (args->username) {
        // The token is read from the environment at run time. When the variable is unset, an empty
        // token is passed.
        const char* token = std::getenv(app::services::repolane::GIT_TOKEN_VARIABLE);
        sha = service.probe_remote_branch_with_basic_auth(
            args->path,
            {.repo_url = args->repo_url, .username = *args->username, .token = token ? token : "", .branch = args->branch});
      } else {
        // Without --username, the probe uses the default credentials, with only the URL and
        // branch.
        sha = service.probe_remote_branch(args->path, {.repo_url = args->repo_url, .branch = args->branch});
      }
      // With no commit found, the record holds remote_branch_sha null and remote_branch_exists
      // false. With a commit, it holds the SHA and true.
      Json record = Json::object();
      record["remote_branch"] = args->branch;
      record["remote_branch_sha"] = sha ? Json(*sha) : Json(nullptr);
      record["remote_branch_exists"] = sha.has_value();
      return record;
    });
  });
}

}  // namespace corvix::host
