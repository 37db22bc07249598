#include "render.h"

#include <iostream>

#include "corvix/app/domain/exceptions.h"
#include "corvix/support/json_text.h"

namespace corvix::host {

void print_json(const Json& value) { std::cout << support::dump_pretty(value) << '\n'; }

void render_error(bool json, const app::domain::AppError& error) {
  if (json) {
    Json wrapped = Json::object();
    wrapped["error"] = error.to_dict();
    print_json(wrapped);
  } else {
    std::cerr << error.code() << ": " << error.message() << '\n';
    if (error.fix_hint()) std::cerr << *error.fix_hint() << '\n';
  }
}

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
    render_error(json, error);
    return 1;
  }
}

int render_guarded(bool json, const std::function<Json()>& action) {
  try {
    return render_outcome(json, action);
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
}

}  // namespace corvix::host
