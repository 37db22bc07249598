#include "render.h"

#include <iostream>
#include <optional>
#include <string_view>

#include "corvix/app/domain/exceptions.h"
#include "corvix/shared/exceptions.h"
#include "corvix/support/json_text.h"

namespace corvix::host {

void print_json(const Json& value) { std::cout << support::dump_pretty(value) << '\n'; }

namespace {

// With --json the error's record under "error" on stdout, otherwise its code
// and message (and a fix hint when there is one) on stderr. Returns 1.
int render_error(bool json, const Json& record, std::string_view code, const std::string& message,
                 const std::optional<std::string>& fix_hint) {
  if (json) {
    Json wrapped = Json::object();
    wrapped["error"] = record;
    print_json(wrapped);
  } else {
    std::cerr << code << ": " << message << '\n';
    if (fix_hint) std::cerr << *fix_hint << '\n';
  }
  return 1;
}

}  // namespace

int render_outcome(bool json, const std::function<Json()>& action) {
  try {
    Json record = action();
    if (json) {
      print_json(record);
    } else if (record.is_object() && record.contains("message") && record["message"].is_string()) {
      std::cout << record["message"].get<std::string>() << '\n';
    } else {
      print_json(record);
    }
    return 0;
  } catch (const app::domain::AppError& error) {
    return render_error(json, error.to_dict(), error.code(), error.message(), error.fix_hint());
  } catch (const shared::exceptions::RemoteError& error) {
    return render_error(json, error.to_dict(), error.code(), error.message(), std::nullopt);
  }
}

}  // namespace corvix::host
