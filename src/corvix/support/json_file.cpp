#include "corvix/support/json_file.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "corvix/support/atomic_file.h"
#include "corvix/support/json_text.h"

namespace corvix::support {

bool json_has_non_finite_number(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_number_float()) {
      if (!std::isfinite(v->get<double>())) return true;
    } else if (v->is_structured()) {
      for (const auto& child : *v) pending.push_back(&child);
    }
  }
  return false;
}

void write_json_file(const std::filesystem::path& path, const Json& value, FileAccess access) {
  if (json_has_non_finite_number(value))
    throw std::invalid_argument("cannot write " + path.string() + ": JSON has no text for NaN or an infinite number");
  write_file_atomically(path, dump_pretty(value), access);
}

}  // namespace corvix::support
