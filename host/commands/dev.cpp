// corvix app dev [<path>] [--backend-port <n>] [--frontend-port <n>] [--json]
// corvix app dev-status [<path>] [--json]
#include <unistd.h>

#include <iostream>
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

// The preview prints its own lines; without --json only a failure is
// rendered. With --json those lines, and the output of every child, go to
// stderr, and stdout holds the one record of how the preview ended: a
// failure, the stop after an interrupt, or an interrupt during the
// preparation. That interrupt ends the command as the signal would.
int run_preview(const DevArguments& args) {
  std::optional<int> interrupted;
  dev::DevServiceOptions options;
  if (args.json) {
    options.output = &std::cerr;
    options.child_stdout = STDERR_FILENO;
  }
  const auto preview = [&] {
    try {
      dev::DevService service(options);
      service.run(args.path, {.backend_port = args.backend_port, .frontend_port = args.frontend_port});
    } catch (const dev::DevInterrupted& stop) {
      interrupted = stop.signal();
    }
  };
  if (!args.json) {
    const int code = render_failure(false, preview);
    return interrupted ? 128 + *interrupted : code;
  }
  const int code = render_outcome(true, [&] {
    preview();
    Json record = Json::object();
    if (interrupted) {
      record["status"] = "interrupted";
      record["signal"] = *interrupted;
      record["message"] = "本地开发预览在准备阶段被信号 " + std::to_string(*interrupted) + " 中断。";
    } else {
      record["status"] = "stopped";
      record["message"] = "本地开发预览已停止。";
    }
    return record;
  });
  return interrupted && code == 0 ? 128 + *interrupted : code;
}

void add_dev(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand(
      "dev", "prepare the template project and run its backend and frontend development servers until Ctrl-C");
  auto args = std::make_shared<DevArguments>();
  cmd->add_option("path", args->path, "the template project (default: the current directory)");
  cmd->add_option("--backend-port", args->backend_port, "the backend's loopback port (default: the first free from 8035)");
  cmd->add_option("--frontend-port", args->frontend_port,
                  "the frontend's loopback port (default: the first free from 5173)");
  cmd->add_flag("--json", args->json, "print how the preview ended as JSON (its own lines then go to stderr)");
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
