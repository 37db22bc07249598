// corvix app migrate audit <target> [--migration-id <id>] [--json]
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "corvix/app/services/migration.h"
#include "render.h"

namespace corvix::host {
namespace {

namespace migration = app::services::migration;

struct TaskArguments {
  std::string target;
  std::string migration_id;
  bool json = false;

  migration::TaskOptions task() const {
    return {.migration_id = migration_id.empty() ? std::nullopt : std::optional<std::string>(migration_id)};
  }
};

std::shared_ptr<TaskArguments> add_task_arguments(CLI::App& cmd) {
  auto args = std::make_shared<TaskArguments>();
  cmd.add_option("target", args->target, "the template project")->required();
  cmd.add_option("--migration-id", args->migration_id, "the task (default: the current task of the target)");
  cmd.add_flag("--json", args->json, "print the result record as JSON");
  return args;
}

// File-system failures are not app errors; they still end the command with
// a message instead of an abort.
int run_guarded(bool json, const std::function<Json()>& action) {
  try {
    return render_outcome(json, action);
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
}

void add_audit(CLI::App& migrate, int& exit_code) {
  auto* cmd = migrate.add_subcommand("audit", "audit the old project read-only into the task's snapshot");
  auto args = add_task_arguments(*cmd);
  cmd->callback([args, &exit_code] {
    exit_code = run_guarded(args->json, [&] {
      migration::MigrationService service;
      return service.audit(args->target, args->task());
    });
  });
}

}  // namespace

void add_migrate_commands(CLI::App& app, int& exit_code) {
  auto* migrate = app.add_subcommand("migrate", "migrate an old project into the template project");
  migrate->require_subcommand(1);
  add_audit(*migrate, exit_code);
}

}  // namespace corvix::host
