// corvix app dev-status [<path>] [--json]
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"
#include "corvix/app/services/dev.h"
#include "render.h"

namespace corvix::host {

void add_dev_commands(CLI::App& app, int& exit_code) {
  auto* status = app.add_subcommand("dev-status", "report whether a local preview of the project runs, and where");
  auto path = std::make_shared<std::string>(".");
  auto json = std::make_shared<bool>(false);
  status->add_option("path", *path, "the template project (default: the current directory)");
  status->add_flag("--json", *json, "print the status record as JSON");
  status->callback([path, json, &exit_code] {
    exit_code = render_guarded(*json, [&] {
      app::services::dev::DevService service;
      return service.status(*path);
    });
  });
}

}  // namespace corvix::host
