// The project's one JSON value type. Objects keep their members in insertion
// order (key order is part of every record's contract) and find them through
// a hash index once they grow past a few members (support/json_object.h);
// integers and numbers with a fraction stay apart. Every target names JSON
// values through this alias, never through the library directly; the
// library's whole interface (operator[], at, find, contains, items(),
// push_back, is_*, get<>) works on it.
#pragma once

#include <nlohmann/json.hpp>

#include "corvix/support/json_object.h"

namespace corvix::support {

using Json = nlohmann::basic_json<OrderedObject>;

}  // namespace corvix::support
