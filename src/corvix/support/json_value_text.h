// The text form of a JSON value, as shown to people in messages and labels:
// a text as itself; an integer in decimal digits; any other number in the
// shortest form that reads back to the same value, with at least one digit
// after the point ("1.0", "1.1", "1e+16"); true and false as "True" and
// "False"; null as "None"; arrays and objects in a bracketed form with quoted
// members (["a", 1] as "['a', 1]", {"k": true} as "{'k': True}") that never
// equals a plain text value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvix::support {

std::string json_value_text(const nlohmann::ordered_json& value);

}  // namespace corvix::support
