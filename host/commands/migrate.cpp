// corvix app migrate init <source> <target> [--migration-id <id>] [--json]
// corvix app migrate audit|plan|status|export <target> [--migration-id <id>] [--json]
// corvix app migrate check|verify <target> --gate <g> [--migration-id <id>] [--json]
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "corvix/app/services/migration.h"
#include "corvix/support/stop_signals.h"
#include "lifetime.h"
#include "render.h"

namespace corvix::host {
namespace {

namespace migration = app::services::migration;

// The options every migrate subcommand shares. CLI11 fills them during parsing, before any
// callback runs.
struct TaskArguments {
  std::string target;
  std::string migration_id;
  bool json = false;

  // An empty id, whether the option was left out or given as `""`, becomes `nullopt`. The service
  // then picks the target's current task instead of looking up a task with an empty id.
  migration::TaskOptions task() const {
    return {.migration_id = migration_id.empty() ? std::nullopt : std::optional<std::string>(migration_id)};
  }
};

// Default help for `--migration-id`. `init` passes its own text because there the id names a new
// task.
constexpr const char* EXISTING_TASK_HELP = "the task (default: the current task of the target)";

// Returns the arguments by shared pointer so each subcommand's callback can capture and own them.
// `target` is required, so a missing project path is a usage error, not a service failure.
std::shared_ptr<TaskArguments> add_task_arguments(CLI::App& cmd, const char* migration_id_help = EXISTING_TASK_HELP) {
  auto args = std::make_shared<TaskArguments>();
  cmd.add_option("target", args->target, "the template project")->required();
  cmd.add_option("--migration-id", args->migration_id, migration_id_help);
  cmd.add_flag("--json", args->json, "print the result record as JSON");
  return args;
}

// Every migrate command writes the task's files: a signal stops it cleanly.
int run_task_command(bool json, const std::function<Json()>& action) {
  // The guard exists only for the span of `render_outcome`, covering the service call and the
  // rendering of its result or failure.
  support::StopOnSignals stop_on_signals;
  return render_outcome(json, action);
}

// `audit` and `init` are the only commands that build the service with `leave_to_exit =
// keep_until_exit`. The other subcommands use a default-constructed service.
void add_audit(CLI::App& migrate, int& exit_code) {
  auto* cmd = migrate.add_subcommand("audit", "audit the old project read-only into the task's snapshot");
  auto args = add_task_arguments(*cmd);
  cmd->callback([args, &exit_code] {
    exit_code = run_task_command(args->json, [&] {
      migration::MigrationService service({.leave_to_exit = keep_until_exit});
      return service.audit(args->target, args->task());
    });
  });
}

// A subcommand that works on an existing task.
void add_task_command(CLI::App& migrate, int& exit_code, const char* name, const char* help,
                      Json (migration::MigrationService::*operation)(const std::filesystem::path&,
                                                                     const migration::TaskOptions&)) {
  // One helper serves `plan`, `status` and `export`. Each passes a pointer to the service method
  // with the (target, TaskOptions) signature, which the callback captures by value.
  auto* cmd = migrate.add_subcommand(name, help);
  auto args = add_task_arguments(*cmd);
  cmd->callback([args, &exit_code, operation] {
    exit_code = run_task_command(args->json, [&] {
      migration::MigrationService service;
      // Calls the chosen member through the pointer on a fresh service, one service per
      // invocation.
      return (service.*operation)(args->target, args->task());
    });
  });
}

// Like `add_task_command`, but for methods taking GateOptions. It adds a required `--gate`. The
// value is passed as typed; only the help text lists the four gates.
void add_gate_command(CLI::App& migrate, int& exit_code, const char* name, const char* help,
                      Json (migration::MigrationService::*operation)(const std::filesystem::path&,
                                                                     const migration::GateOptions&)) {
  auto* cmd = migrate.add_subcommand(name, help);
  auto args = add_task_arguments(*cmd);
  auto gate = std::make_shared<std::string>();
  cmd->add_option("--gate", *gate, "inventory, ui, data or release")->required();
  cmd->callback([args, gate, &exit_code, operation] {
    exit_code = run_task_command(args->json, [&] {
      migration::MigrationService service;
      // Reuses `task()` so an empty `--migration-id` also reaches the gate as `nullopt`.
      return (service.*operation)(args->target, {.gate = *gate, .migration_id = args->task().migration_id});
    });
  });
}

// `source` is added before `add_task_arguments` adds `target`. CLI11 fills positionals in the
// order they were added, so `init A B` takes A as the old project and B as the template.
void add_init(CLI::App& migrate, int& exit_code) {
  auto* cmd = migrate.add_subcommand("init", "create a migration task in the template project and audit the old one");
  auto source = std::make_shared<std::string>();
  cmd->add_option("source", *source, "the old project")->required();
  auto args = add_task_arguments(*cmd,
                                 "the new task's id: 3 to 64 letters, digits, \".\", \"_\" or \"-\", the first a letter or "
                                 "digit (default: migration-<local date>-<time>, as migration-20260301-091530); the new "
                                 "task becomes the target's current task");
  cmd->callback([source, args, &exit_code] {
    exit_code = run_task_command(args->json, [&] {
      migration::MigrationService service({.leave_to_exit = keep_until_exit});
      return service.initialize(*source, args->target, args->task());
    });
  });
}

}  // namespace

// Because of `require_subcommand(1)`, a bare `migrate` is a usage error. Exactly one of init,
// audit, plan, status, export, check or verify must follow.
void add_migrate_commands(CLI::App& app, int& exit_code) {
  auto* migrate = app.add_subcommand("migrate", "migrate an old project into the template project");
  migrate->require_subcommand(1);
  add_init(*migrate, exit_code);
  add_audit(*migrate, exit_code);
  using Service = migration::MigrationService;
  add_task_command(*migrate, exit_code, "plan", "write the migration plan and leave the audit phase", &Service::plan);
  add_task_command(*migrate, exit_code, "status", "summarise the task, its coverage and every gate", &Service::status);
  add_task_command(*migrate, exit_code, "export", "regenerate the migration documents from the task's state",
                   &Service::export_);
  add_gate_command(*migrate, exit_code, "check", "run one gate read-only", &Service::check);
  add_gate_command(*migrate, exit_code, "verify", "run a gate with the gates before it and advance the phase",
                   &Service::verify);
}

}  // namespace corvix::host
