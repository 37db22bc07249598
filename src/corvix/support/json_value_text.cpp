/*
 * Renders Json values as display text and judges whether a loosely typed value counts as given.
 * json_value_text prints scalars through scalar_text and walks containers with an explicit stack,
 * quoting text members via append_quoted. json_normalized_text and json_normalized_lower build on
 * json_is_present and json_value_text.
 */
#include "corvix/support/json_value_text.h"

#include <vector>

#include "corvix/support/json_text.h"
#include "corvix/support/text.h"

namespace corvix::support {
namespace {

using Json = ::corvix::support::Json;

// A text member inside a bracketed form: single quotes unless the text holds
// a single quote and no double quote.
void append_quoted(std::string& out, const std::string& text) {
  // For example it's is written "it's"; a text with both kinds, a'b"c, takes single quotes and
  // escapes its single quote.
  const bool use_double = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char q = use_double ? '"' : '\'';
  out += q;
  // Only the backslash, line feed, carriage return, tab and the chosen quote are escaped; other
  // control characters go out as they are.
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == q) out += '\\';
        out += c;
    }
  }
  out += q;
}

std::string scalar_text(const Json& value) {
  using T = Json::value_t;
  switch (value.type()) {
    // A text at top level is returned bare; only members inside brackets get quotes, through
    // append_member.
    case T::string: return value.get_ref<const std::string&>();
    case T::boolean: return value.get<bool>() ? "True" : "False";
    case T::null: return "None";
    case T::number_integer: return std::to_string(value.get<std::int64_t>());
    case T::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case T::binary: return json_is_big_integer(value) ? std::string(json_big_integer_digits(value)) : "";
    case T::number_float: {
      std::string text = format_double(value.get<double>());
      // The spellings format_double gives NaN and the infinities become nan, inf and -inf.
      if (text == "NaN") return "nan";
      if (text == "Infinity") return "inf";
      if (text == "-Infinity") return "-inf";
      return text;
    }
    default: return "";
  }
}

bool is_container(const Json& v) { return v.is_array() || v.is_object(); }

void open_container(std::string& out, const Json& v) { out += v.is_array() ? '[' : '{'; }

void append_member(std::string& out, const Json& v) {
  if (v.is_string()) append_quoted(out, v.get_ref<const std::string&>());
  else out += scalar_text(v);
}

}  // namespace

std::string json_value_text(const Json& value) {
  if (!is_container(value)) return scalar_text(value);

  // Depth-first with an explicit stack, so that a document nested far deeper
  // than the call stack allows still has a text form.
  struct Frame {
    const Json* node;
    Json::const_iterator it;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  open_container(out, value);
  stack.push_back({&value, value.cbegin(), true});
  // For {"k": [1, "a"]} the object's frame writes 'k': and pushes the array, which writes 1, 'a'
  // and ] before the object's frame writes }, giving {'k': [1, 'a']}.
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.it == frame.node->cend()) {
      out += frame.node->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (!frame.first) out += ", ";
    frame.first = false;
    if (frame.node->is_object()) {
      append_quoted(out, frame.it.key());
      out += ": ";
    }
    const Json& child = frame.it.value();
    // Advanced before any push_back, which may move the stack's storage and leave `frame`
    // dangling.
    ++frame.it;
    if (is_container(child)) {
      open_container(out, child);
      stack.push_back({&child, child.cbegin(), true});  // `frame` is not used past this point
    } else {
      append_member(out, child);
    }
  }
  return out;
}

bool json_is_present(const Json& value) {
  using T = Json::value_t;
  switch (value.type()) {
    case T::null: return false;
    case T::boolean: return value.get<bool>();
    case T::number_integer: return value.get<std::int64_t>() != 0;
    case T::number_unsigned: return value.get<std::uint64_t>() != 0;
    case T::number_float: return value.get<double>() != 0.0;  // NaN is present
    case T::string: return !value.get_ref<const std::string&>().empty();
    case T::array:
    case T::object: return !value.empty();
    // Types not listed above, such as binary, count as present.
    default: return true;
  }
}

std::string json_normalized_text(const Json& value) {
  // For example 0, false, [] and null give the empty text; "  x " gives x, and [1] gives [1].
  if (!json_is_present(value)) return "";
  if (value.is_string()) return trim(value.get_ref<const std::string&>());
  return trim(json_value_text(value));
}

std::string json_normalized_lower(const Json& value) { return unicode_lower(json_normalized_text(value)); }

}  // namespace corvix::support
