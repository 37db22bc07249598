// corvix upload <file> [--folder <f>] [--purpose <p>] [--public 0|1] [--metadata <json object>] [--json]
//
// The caller's JWT and session id come from CORVIX_JWT and CORVIX_SESSION_ID:
// an argument would be visible to every user of the machine in the process
// list. Without either, the local login's session file is used, and without
// that the upload goes out without credentials and the service's refusal is
// the error.
#include <system_error>

#include "commands.h"
#include "corvix/shared/exceptions.h"
#include "corvix/auth.h"
#include "corvix/shared/sendbay.h"
#include "corvix/support/json_reader.h"
#include "render.h"

namespace corvix::host {
namespace {

namespace sendbay = ::corvix::shared::sendbay;

// Upload failures are remote errors: their own record, not UNEXPECTED.
std::optional<Json> remote_error_record(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const shared::exceptions::RemoteError& error) {
    return error.to_dict();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void add_upload_command(CLI::App& parent, int& exit_code) {
  auto* cmd = parent.add_subcommand("upload", "upload a file to the platform's file service and print its download URL");
  struct Args {
    std::string file;
    std::optional<std::string> folder;
    std::string purpose = "cli_upload";
    std::optional<std::string> public_flag;
    std::optional<std::string> metadata;
    bool json = false;
  };
  auto args = std::make_shared<Args>();
  cmd->footer(
      "Where it goes: CORVIX_FILE_UPLOAD_ENDPOINT, default /v1/file/upload; a path is taken on the back end\n"
      "CORVIX_MARLO_URL (default http://127.0.0.1:8000), so by default http://127.0.0.1:8000/v1/file/upload.\n"
      "Who sends it: CORVIX_JWT, CORVIX_SESSION_ID, else the session file ~/.corvix/session.json\n"
      "(CORVIX_SESSION_FILE); never a command-line option.");
  cmd->add_option("file", args->file, "the file to upload")->required();
  cmd->add_option("--folder", args->folder, "folder on the file service (default: CORVIX_FILE_UPLOAD_FOLDER, else uploads)");
  cmd->add_option("--purpose", args->purpose, "what the file is for")->capture_default_str();
  cmd->add_option("--public", args->public_flag, "1 for a public file, 0 for a private one")
      ->check(CLI::IsMember({"0", "1"}));
  cmd->add_option("--metadata", args->metadata, "a JSON object sent with the file")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            try {
              if (!support::parse_json_text(text).is_object()) return "--metadata must be a JSON object";
            } catch (const support::JsonReadError& e) {
              return std::string("--metadata is not JSON: ") + e.what();
            }
            return "";
          },
          "JSON object"));
  cmd->add_flag("--json", args->json, "print the result record as JSON");
  cmd->callback([args, &exit_code] {
    exit_code = render_outcome(args->json, [&] {
      auto caller = auth::caller_credentials_from_environment();
      const sendbay::FileUploadClient client({.jwt = std::move(caller.jwt), .session_id = std::move(caller.session_id)});
      sendbay::UploadOptions options{.purpose = args->purpose, .folder = args->folder, .public_flag = args->public_flag};
      if (args->metadata) options.metadata = support::parse_json_text(*args->metadata);
      sendbay::FileUploadResult result;
      try {
        result = client.upload(args->file, options);
      } catch (const std::system_error&) {
        // The file could not be opened as a regular file (a directory, a
        // FIFO), or a read failed while it was sent.
        std::throw_with_nested(sendbay::FileUploadError("无法读取上传文件：" + args->file));
      } catch (const std::invalid_argument&) {
        std::throw_with_nested(sendbay::FileUploadError("上传请求含有无法安全发送的值（换行、NUL 或分号），已拒绝"));
      }
      Json record = Json::object();
      record["url"] = result.url;
      record["raw"] = result.raw;
      record["message"] = "文件已上传：" + result.url;
      return record;
    }, remote_error_record);
  });
}

}  // namespace corvix::host
