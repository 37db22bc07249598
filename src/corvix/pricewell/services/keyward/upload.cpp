/*
 * Uploads a job's export file through the sendbay client when an upload endpoint is configured,
 * and writes the returned download URL into the export result. The client is built from the
 * caller's options, with the job's JWT and session id laid over them. Failures never escape: each
 * one becomes a warning object appended to `warnings`. Client errors keep the message the client
 * already redacted. Any other exception's text is passed through safe_upload_message first.
 */
#include <stdexcept>

#include "corvix/support/type_name.h"
#include "internal.h"

namespace corvix::pricewell::services::keyward {
namespace {

namespace sendbay = ::corvix::shared::sendbay;

// Each failure adds one object {"stage": "file_upload", "message": FILE_UPLOAD_MESSAGE, "error":
// error} at the end of the array, so warnings keep their order.
void append_upload_warning(Json& warnings, Json error) {
  Json warning = Json::object();
  warning["stage"] = "file_upload";
  warning["message"] = FILE_UPLOAD_MESSAGE;
  warning["error"] = std::move(error);
  warnings.push_back(std::move(warning));
}

}  // namespace

void _upload_export_if_enabled(const UploadExportArgs& args) {
  // Checked before the client is built, so a non-array `warnings` throws even when uploads are
  // off.
  if (!args.warnings.is_array()) throw std::invalid_argument("warnings must be an array");
  sendbay::FileUploadClientOptions options = args.client_options.value_or(sendbay::FileUploadClientOptions{});
  // The job's own JWT and session id replace any set in client_options; an empty one counts as
  // absent, so credentials then come from the MCP request or the auth client.
  options.jwt = args.jwt;
  options.session_id = args.session_id;
  const sendbay::FileUploadClient client(std::move(options));
  // An endpoint left empty by the options, the environment and the default turns uploading off;
  // export_result.url then stays untouched and no warning is added.
  if (!client.enabled()) return;

  try {
    const std::string path = args.export_result.path;
    Json metadata = Json::object();
    metadata["job_id"] = args.job_id;
    metadata["scenario"] = args.scenario;
    metadata["site"] = args.site;
    metadata["filename"] = args.export_result.filename;
    metadata["format"] = args.export_result.format;
    metadata["mime_type"] = args.export_result.mime_type;
    const sendbay::UploadOptions upload{.purpose = std::string(EXPORT_UPLOAD_PURPOSE),
                                        .folder = std::string(EXPORT_UPLOAD_FOLDER),
                                        .public_flag = std::string(EXPORT_UPLOAD_PUBLIC),
                                        .filename = std::nullopt,
                                        .metadata = std::move(metadata),
                                        // The job wrote it in its own directory.
                                        .follow_final_link = false};
    // Assigned only after a successful upload, so on failure the export result keeps whatever url
    // it had.
    args.export_result.url = client.upload(path, upload).url;
  } catch (const sendbay::FileUploadError& error) {
    append_upload_warning(args.warnings, error.to_dict());
  } catch (...) {
    // Not the client's own error, so its text never passed the client's
    // redaction: a path or a reply could carry a token into the job files.
    std::string text;
    try {
      // Rethrown only to read what() from a std::exception; any other type leaves `text` empty,
      // which safe_upload_message turns into EMPTY_UPLOAD_MESSAGE.
      throw;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    Json error = Json::object();
    error["code"] = support::current_exception_type_name();
    error["message"] = sendbay::safe_upload_message(text);
    append_upload_warning(args.warnings, std::move(error));
  }
}

}  // namespace corvix::pricewell::services::keyward
