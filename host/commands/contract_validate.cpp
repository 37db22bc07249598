// corvix app contract validate [<file>] [--mode <m>] [--project-root <dir>] [--json]
#include <filesystem>

#include "commands.h"
#include "contract_document.h"
#include "corvix/app/services/pactwise.h"
#include "corvix/support/stop_signals.h"
#include "lifetime.h"
#include "render.h"

namespace corvix::host {
namespace {

namespace fs = std::filesystem;

// Relative path, joined to the project root when no file argument is given.
constexpr const char* kDefaultContract = "docs/marlo-app/pactwise.json";

}  // namespace

void add_contract_command(CLI::App& app, int& exit_code) {
  auto* contract = app.add_subcommand("contract", "the project's data-contract document");
  // A bare `contract` with no subcommand is rejected.
  contract->require_subcommand(1);
  auto* cmd = contract->add_subcommand("validate", "validate the data-contract document and every data product in it");
  // Each value sits in a shared_ptr so the callback, which runs after this function returns, can
  // still read it.
  auto file = std::make_shared<std::string>();
  auto mode = std::make_shared<std::string>("delivery");
  auto project_root = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  cmd->add_option("file", *file, std::string("the document (default: <project root>/") + kDefaultContract + ")");
  cmd->add_option("--mode", *mode, "draft, contract or delivery (default: delivery)");
  cmd->add_option("--project-root", *project_root, "the project whose artifacts delivery mode checks (default: .)");
  cmd->add_flag("--json", *json, "print the problems as a JSON list");
  cmd->callback([file, mode, project_root, json, &exit_code] {
    support::StopOnSignals stop_on_signals;
    // Declared outside the render lambda so the problem count is still available after
    // render_outcome returns.
    std::vector<std::string> problems;
    exit_code = render_outcome(*json, [&]() -> Json {
      std::error_code cwd_error;
      // With no --project-root, the current directory is used.
      fs::path root = project_root->empty() ? fs::current_path(cwd_error) : fs::path(*project_root);
      if (cwd_error) root = ".";  // the working directory is gone; let the read report it
      // An explicit file is used as given, not joined to the root.
      const fs::path document_path = file->empty() ? root / kDefaultContract : fs::path(*file);
      Json document = read_contract_document(document_path, document_path.string(), "--project-root");
      problems = app::services::pactwise::validate_document(document, {.mode = *mode, .project_root = root});
      keep_until_exit(std::move(document));
      // In JSON mode, an empty list means the document passed.
      if (*json) return Json(problems);
      // Joins problems with newlines and no leading newline: two problems give "p1\np2". With
      // none, the text is a success message naming the document.
      std::string text = problems.empty() ? "数据合同校验通过：" + document_path.string() : "";
      for (const std::string& problem : problems) text += (text.empty() ? "" : "\n") + problem;
      return Json{{"message", text}};
    });
    // A list of problems counts as a failure even when rendering succeeded. A nonzero code from
    // render_outcome is left as it is.
    if (exit_code == 0 && !problems.empty()) exit_code = 1;
  });
}

}  // namespace corvix::host
