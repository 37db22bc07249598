// The project's one JSON value type. Objects keep their members in insertion
// order (key order is part of every record's contract); integers and numbers
// with a fraction stay apart. Every target names JSON values through this
// alias, never through the library directly.
#pragma once

#include <nlohmann/json.hpp>

namespace corvix::support {

using Json = nlohmann::ordered_json;

}  // namespace corvix::support
