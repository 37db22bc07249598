// corvix app dev [<path>] [--backend-port <n>] [--frontend-port <n>] [--json]
// corvix app dev-status [<path>] [--json]
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "corvix/app/services/dev.h"
#include "render.h"

namespace corvix::host {
namespace {

namespace dev = app::services::dev;

struct DevArguments {
  std::string path = ".";
  std::optional<long long> backend_port;
  std::optional<long long> frontend_port;
  bool json = false;
};

// The preview prints its own lines; only a failure is rendered. An
// interrupt during the preparation ends the command as that signal would.
int run_preview(const DevArguments& args) {
  std::optional<int> interrupted;
  const int code = render_failure(args.json, [&] {
    try {
      dev::DevService service;
      service.run(args.path, {.backend_port = args.backend_port, .frontend_port = args.frontend_port});
    } catch (const dev::DevInterrupted& stop) {
      interrupted = 128 + stop.signal();
    }
  });
  return interrupted ? *interrupted : code;
}

void add_dev(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand(
      "dev", "prepare the template project and run its backend and frontend development servers until Ctrl-C");
  auto args = std::make_shared<DevArguments>();
  cmd->add_option("path", args->path, "the template project (default: the current directory)");
  cmd->add_option("--backend-port", args->backend_port, "the backend's loopback port (default: the first free from 8035)");
  cmd->add_option("--frontend-port", args->frontend_port,
                  "the frontend's loopback port (default: the first free from 5173)");
  cmd->add_flag("--json", args->json, "print an error as JSON");
  cmd->callback([args, &exit_code] { exit_code = run_preview(*args); });
}

void add_dev_status(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("dev-status", "report whether a local preview of the project runs, and where");
  auto path = std::make_shared<std::string>(".");
  auto json = std::make_shared<bool>(false);
  cmd->add_option("path", *path, "the template project (default: the current directory)");
  cmd->add_flag("--json", *json, "print the status record as JSON");
  cmd->callback([path, json, &exit_code] {
    exit_code = render_outcome(*json, [&] {
      dev::DevService service;
      return service.status(*path);
    });
  });
}

}  // namespace

void add_dev_commands(CLI::App& app, int& exit_code) {
  add_dev(app, exit_code);
  add_dev_status(app, exit_code);
}

}  // namespace corvix::host
