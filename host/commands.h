// The command groups of `corvix`, `corvix app` and `corvix pricewell`. Each
// adds its subcommands to the parent it is given; the callback of a
// subcommand stores its exit code.
#pragma once

#include <CLI/CLI.hpp>

namespace corvix::host {

void add_ensure_git_command(CLI::App& app, int& exit_code);
void add_contract_command(CLI::App& app, int& exit_code);
void add_init_command(CLI::App& app, int& exit_code);
void add_push_command(CLI::App& app, int& exit_code);
void add_probe_command(CLI::App& app, int& exit_code);
void add_migrate_commands(CLI::App& app, int& exit_code);
void add_upload_command(CLI::App& parent, int& exit_code);
void add_dev_commands(CLI::App& app, int& exit_code);
void add_pricewell_command(CLI::App& parent, int& exit_code);

// corvix mcp serve | stdio: the MCP server (a top-level group).
void add_mcp_command(CLI::App& parent, int& exit_code);

// corvix serve: the HTTP API beside the guarded MCP endpoint (top level).
void add_serve_command(CLI::App& parent, int& exit_code);

}  // namespace corvix::host
