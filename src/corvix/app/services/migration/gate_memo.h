// One computation of each gate per task context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvix/app/services/migration.h"

namespace corvix::app::services::migration {

// The list stored in `context` for `gate`, computed by `compute` the first
// time it is asked for.
template <typename Compute>
std::vector<std::string> memoized(const TaskContext& context, std::string_view gate, Compute&& compute) {
  auto it = context.gate_memo.find(gate);
  if (it == context.gate_memo.end()) it = context.gate_memo.emplace(std::string(gate), compute()).first;
  return it->second;
}

}  // namespace corvix::app::services::migration
