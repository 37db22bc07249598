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
#include "corvix/support/terminal_text.h"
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

// Text for people quotes what services and files said; shown through
// visible_controls() no escape sequence in it reaches the terminal. JSON
// output escapes its own way and stays as it is.
Rendered render_record(bool json, const Json& record) {
  if (!json && record.is_object() && record.contains("message") && record["message"].is_string()) {
    return {support::visible_controls(record["message"].get<std::string>()) + "\n", "", 0};
  }
  if (!json) return {support::visible_controls(as_json_text(record)), "", 0};
  return {as_json_text(record), "", 0};
}

Rendered render_error_record(bool json, const Json& record) {
  if (json) {
    Json wrapped = Json::object();
    wrapped["error"] = record;
    return {as_json_text(wrapped), "", 1};
  }
  auto text_of = [&](const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string err = text_of("code") + ": " + text_of("message") + "\n";
  // The hint of an error with a problem list (a failed gate) says to fix
  // what detail.problems lists, so the list is shown, one per line.
  if (const auto detail = record.find("detail"); detail != record.end() && detail->is_object()) {
    if (const auto problems = detail->find("problems"); problems != detail->end() && problems->is_array())
      for (const Json& problem : *problems)
        err += "- " + (problem.is_string() ? problem.get<std::string>() : support::dump_compact(problem)) + "\n";
  }
  if (const std::string hint = text_of("fix_hint"); !hint.empty()) err += hint + "\n";
  return {"", support::visible_controls(err), 1};
}

Rendered render_error(bool json, const app::domain::AppError& error) {
  return render_error_record(json, error.to_dict());
}

// A failure that is no app error still gets a record: it may quote git's
// output or a URL, so it is redacted like them.
Rendered render_unexpected(bool json, std::string_view what) {
  const app::domain::AppError error(kUnexpected, support::redact_credentials(support::decode_utf8_lossy(what)));
  return render_error(json, error);
}

// The command group's own record of a failure, when it has one.
std::optional<Json> own_record(const ErrorRecordOf& error_record_of) {
  if (!error_record_of) return std::nullopt;
  try {
    std::optional<Json> record = error_record_of(std::current_exception());
    if (record && record->is_object()) return record;
  } catch (...) {
    // A translator that fails leaves the failure to the catch-all.
  }
  return std::nullopt;
}

Rendered run_and_render(bool json, const std::function<Json()>& action, const ErrorRecordOf& error_record_of) {
  try {
    return render_record(json, action());
  } catch (const app::domain::AppError& error) {
    return render_error(json, error);
  } catch (const std::exception& error) {
    if (auto record = own_record(error_record_of)) return render_error_record(json, *record);
    return render_unexpected(json, error.what());
  } catch (...) {
    if (auto record = own_record(error_record_of)) return render_error_record(json, *record);
    return render_unexpected(json, "unknown failure");
  }
}

// False, with errno, when the stream did not take all of `text`.
bool write_all(std::FILE* stream, const std::string& text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return false;
  return std::fflush(stream) == 0 && !std::ferror(stream);
}

}  // namespace

void print_json(const Json& value) { write_all(stdout, as_json_text(value)); }

namespace {

int emit(const Rendered& rendered) {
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

}  // namespace

int render_outcome(bool json, const std::function<Json()>& action, const ErrorRecordOf& error_record_of) {
  return emit(run_and_render(json, action, error_record_of));
}

int render_failure(bool json, const std::function<void()>& action, const ErrorRecordOf& error_record_of) {
  Rendered rendered = run_and_render(
      json,
      [&] {
        action();
        return Json();
      },
      error_record_of);
  if (rendered.exit_code == 0) rendered.out.clear();
  return emit(rendered);
}

}  // namespace corvix::host
