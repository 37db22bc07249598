#include "corvix/support/json_value_text.h"

#include "corvix/support/json_text.h"

namespace corvix::support {
namespace {

// A text member inside a bracketed form: single quotes unless the text holds
// a single quote and no double quote.
std::string quoted(const std::string& text) {
  const bool use_double = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char q = use_double ? '"' : '\'';
  std::string out(1, q);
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
  return out;
}

std::string member_text(const nlohmann::ordered_json& v) {
  return v.is_string() ? quoted(v.get_ref<const std::string&>()) : json_value_text(v);
}

}  // namespace

std::string json_value_text(const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::string: return value.get<std::string>();
    case T::boolean: return value.get<bool>() ? "True" : "False";
    case T::null: return "None";
    case T::number_integer: return std::to_string(value.get<std::int64_t>());
    case T::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case T::number_float: {
      std::string text = format_double(value.get<double>());
      if (text == "NaN") return "nan";
      if (text == "Infinity") return "inf";
      if (text == "-Infinity") return "-inf";
      return text;
    }
    case T::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ", ";
        first = false;
        out += member_text(e);
      }
      return out + "]";
    }
    case T::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += quoted(it.key()) + ": " + member_text(it.value());
      }
      return out + "}";
    }
    default: return "";
  }
}

}  // namespace corvix::support
