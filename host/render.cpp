#include "render.h"

#include <iostream>

#include "corvix/app/domain/exceptions.h"
#include "corvix/support/json_text.h"

namespace corvix::host {

void print_json(const Json& value) { std::cout << support::dump_pretty(value) << '\n'; }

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
    if (json) {
      Json wrapped = Json::object();
      wrapped["error"] = error.to_dict();
      print_json(wrapped);
    } else {
      std::cerr << error.code() << ": " << error.message() << '\n';
      // The hint of an error with a problem list (a failed gate) says to fix
      // what detail.problems lists, so the list is shown, one per line.
      if (error.detail() && error.detail()->is_object()) {
        const auto problems = error.detail()->find("problems");
        if (problems != error.detail()->end() && problems->is_array())
          for (const Json& problem : *problems)
            std::cerr << "- " << (problem.is_string() ? problem.get<std::string>() : support::dump_compact(problem)) << '\n';
      }
      if (error.fix_hint()) std::cerr << *error.fix_hint() << '\n';
    }
    return 1;
  }
}

}  // namespace corvix::host
