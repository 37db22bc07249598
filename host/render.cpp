#include "render.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "corvix/app/domain/exceptions.h"
#include "corvix/support/json_text.h"
#include "corvix/support/redact.h"
#include "corvix/support/stop_signals.h"
#include "corvix/support/text.h"

namespace corvix::host {
namespace {

constexpr const char* kUnexpected = "UNEXPECTED";

struct Rendered {
  std::string out;
  std::string err;
  int exit_code = 0;
};

std::string as_json_text(const Json& value) { return support::dump_pretty(value) + "\n"; }

Rendered render_record(bool json, const Json& record) {
  if (!json && record.is_object() && record.contains("message") && record["message"].is_string()) {
    return {record["message"].get<std::string>() + "\n", "", 0};
  }
  return {as_json_text(record), "", 0};
}

Rendered render_error(bool json, const app::domain::AppError& error) {
  if (json) {
    Json wrapped = Json::object();
    wrapped["error"] = error.to_dict();
    return {as_json_text(wrapped), "", 1};
  }
  std::string err = error.code() + ": " + error.message() + "\n";
  if (error.fix_hint()) err += *error.fix_hint() + "\n";
  return {"", err, 1};
}

// A failure that is no app error still gets a record: it may quote git's
// output or a URL, so it is redacted like them.
Rendered render_unexpected(bool json, std::string_view what) {
  const app::domain::AppError error(kUnexpected, support::redact_credentials(support::decode_utf8_lossy(what)));
  return render_error(json, error);
}

Rendered run_and_render(bool json, const std::function<Json()>& action) {
  try {
    return render_record(json, action());
  } catch (const app::domain::AppError& error) {
    return render_error(json, error);
  } catch (const std::exception& error) {
    return render_unexpected(json, error.what());
  } catch (...) {
    return render_unexpected(json, "unknown failure");
  }
}

// False, with errno, when the stream did not take all of `text`.
bool write_all(std::FILE* stream, const std::string& text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return false;
  return std::fflush(stream) == 0 && !std::ferror(stream);
}

}  // namespace

int render_outcome(bool json, const std::function<Json()>& action) {
  Rendered rendered = run_and_render(json, action);
  // A command that a signal is stopping reports nothing: the stop ends the
  // process here.
  support::stop_point();
  errno = 0;
  if (!write_all(stdout, rendered.out)) {
    const int error = errno;
    const std::string message = std::string("corvix: cannot write the output: ") +
                                (error ? std::strerror(error) : "write error") + "\n";
    write_all(stderr, rendered.err);
    write_all(stderr, message);
    return 1;
  }
  write_all(stderr, rendered.err);
  return rendered.exit_code;
}

}  // namespace corvix::host
