// corvix app contract validate [<file>] [--mode <m>] [--project-root <dir>] [--json]
#include <filesystem>
#include <system_error>

#include "commands.h"
#include "corvix/app/domain/exceptions.h"
#include "corvix/app/services/pactwise.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/stop_signals.h"
#include "lifetime.h"
#include "render.h"

namespace corvix::host {
namespace {

namespace fs = std::filesystem;
using app::domain::AppProjectError;

constexpr const char* kDefaultContract = "docs/marlo-app/pactwise.json";

const char* read_error_kind(support::JsonReadError::Kind kind) {
  switch (kind) {
    case support::JsonReadError::Kind::kByteOrderMark: return "byte_order_mark";
    case support::JsonReadError::Kind::kInvalidUtf8: return "invalid_utf8";
    case support::JsonReadError::Kind::kTooDeep: return "too_deep";
    case support::JsonReadError::Kind::kSyntax: return "syntax";
  }
  return "syntax";
}

// The document, or a coded error saying why there is none.
Json read_contract(const fs::path& file) {
  try {
    return support::read_json_file(file);
  } catch (const std::system_error& e) {
    // A FIFO, a socket or a device in the document's place is refused
    // without being waited on or read.
    const std::string reason = e.code() == std::errc::invalid_argument ? "Not a regular file" : e.code().message();
    Json detail = {{"path", file.string()}, {"reason", reason}};
    std::throw_with_nested(AppProjectError("APP-CONTRACT-UNREADABLE", "无法读取数据合同文件：" + file.string(),
                                           {.fix_hint = "确认文件存在且可读，或用 --project-root 指定项目根目录。",
                                            .detail = detail}));
  } catch (const support::JsonReadError& e) {
    Json detail = {{"path", file.string()}, {"reason", read_error_kind(e.kind())}, {"error", e.what()}};
    std::throw_with_nested(AppProjectError("APP-CONTRACT-INVALID-JSON", "数据合同文件不是有效的 JSON：" + file.string(),
                                           {.fix_hint = "以 UTF-8（不带 BOM）保存为合法 JSON，嵌套不超过 " +
                                                        std::to_string(support::kMaxJsonDepth) + " 层。",
                                            .detail = detail}));
  }
}

}  // namespace

void add_contract_command(CLI::App& app, int& exit_code) {
  auto* contract = app.add_subcommand("contract", "the project's data-contract document");
  contract->require_subcommand(1);
  auto* cmd = contract->add_subcommand("validate", "validate the data-contract document and every data product in it");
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
    std::vector<std::string> problems;
    exit_code = render_outcome(*json, [&]() -> Json {
      std::error_code cwd_error;
      fs::path root = project_root->empty() ? fs::current_path(cwd_error) : fs::path(*project_root);
      if (cwd_error) root = ".";  // the working directory is gone; let the read report it
      const fs::path document_path = file->empty() ? root / kDefaultContract : fs::path(*file);
      Json document = read_contract(document_path);
      problems = app::services::pactwise::validate_document(document, {.mode = *mode, .project_root = root});
      keep_until_exit(std::move(document));
      if (*json) return Json(problems);
      std::string text = problems.empty() ? "数据合同校验通过：" + document_path.string() : "";
      for (const std::string& problem : problems) text += (text.empty() ? "" : "\n") + problem;
      return Json{{"message", text}};
    });
    if (exit_code == 0 && !problems.empty()) exit_code = 1;
  });
}

}  // namespace corvix::host
