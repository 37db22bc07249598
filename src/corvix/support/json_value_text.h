// The text form of a JSON value, as shown to people in messages and labels:
// a text as itself; an integer in decimal digits; any other number in the
// shortest form that reads back to the same value, with at least one digit
// after the point ("1.0", "1.1", "1e+16"); true and false as "True" and
// "False"; null as "None"; arrays and objects in a bracketed form with quoted
// members (["a", 1] as "['a', 1]", {"k": true} as "{'k': True}") that never
// equals a plain text value.
//
// Also the "present value" and "normalised text" rules through which
// validators read loosely typed members of documents written by people.
//
// None of these functions recurses on the value: any nesting depth is fine.
#pragma once

#include "corvix/support/json.h"
#include <string>

namespace corvix::support {

std::string json_value_text(const ::corvix::support::Json& value);

// True unless the value is null, false, numeric zero (integer or floating,
// either sign), the empty text, an empty array or an empty object. A text of
// blanks only is present.
bool json_is_present(const ::corvix::support::Json& value);

// The empty text for a value that is not present, otherwise its text form
// trimmed of Unicode white space (support/text.h). A missing member is read
// as null by the caller.
std::string json_normalized_text(const ::corvix::support::Json& value);

// json_normalized_text() under Unicode's full lower-case mapping.
std::string json_normalized_lower(const ::corvix::support::Json& value);

}  // namespace corvix::support
