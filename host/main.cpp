// The corvix command: parses arguments, calls the deliverables, renders.
#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char** argv) {
  CLI::App corvix{"corvix: the Marlo platform command line"};
  corvix.require_subcommand(1);
  auto* app = corvix.add_subcommand("app", "dashboard-app workspace services");
  app->require_subcommand(1);

  int exit_code = 0;
  corvix::host::add_ensure_git_command(*app, exit_code);
  corvix::host::add_contract_command(*app, exit_code);
  corvix::host::add_init_command(*app, exit_code);
  corvix::host::add_push_command(*app, exit_code);
  corvix::host::add_probe_command(*app, exit_code);
  corvix::host::add_migrate_commands(*app, exit_code);
  corvix::host::add_upload_command(corvix, exit_code);

  try {
    corvix.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = corvix.exit(e);
    return code == 0 ? 0 : 2;
  }
  return exit_code;
}
