/*
 * Turns Json values into text in a pretty and a one-line layout. write_pretty and write_compact
 * recurse through arrays and objects and give each leaf to write_scalar, which uses write_string
 * for texts and format_double for floating numbers; all of them append to one caller-owned string.
 * dump_pretty_to adds a PieceSink that write_pretty calls after each member or element to hand the
 * grown text to the caller and clear it, so a large value is not held whole.
 */
#include "corvix/support/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "corvix/support/text.h"

namespace corvix::support {
namespace {

// Whether any of the eight bytes of `word` is '"', '\\' or below 0x20: the
// bytes a JSON string cannot hold as they are.
bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // Each term is nonzero when some byte is zero after xor with eight quotes or eight backslashes,
  // or is below 0x20; bytes of 0x80 and up never match, so UTF-8 passes through unescaped.
  return ((has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) |
           ((word - kOnes * 0x20) & ~word & kHighs)) != 0);
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  // Runs of characters written as themselves go in one append; eight bytes
  // at a time are checked for anything else.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!needs_escape(word)) {
        // With the loop's ++i this skips the clean word; a word needing an escape is walked byte
        // by byte up to that byte, and the last up to seven bytes are always checked singly.
        i += 7;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // `run` marks the start of text not yet copied: for the bytes a, quote, b, the quote at i = 1
    // appends a, writes the escape, sets run to 2, and the append after the loop adds b.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

template <class Integer>
void write_integer(std::string& out, Integer value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void write_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: write_integer(out, v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: write_integer(out, v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += format_double(v.get<double>()); break;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::binary:
      // Binary is written as digits only when it holds an integer beyond 64 bits; any other binary
      // becomes null.
      if (json_is_big_integer(v)) out += json_big_integer_digits(v);
      else out += "null";
      break;
    default: break;
  }
}

// Where the pretty form of a large value goes while it is written: `out` is
// handed on whenever it has grown past kPieceSize, at the end of a member or
// an element.
struct PieceSink {
  static constexpr std::size_t kPieceSize = 256 * 1024;
  const JsonTextSink& write;
  void flush_full(std::string& out) const {
    // Checked only after a whole member or element, so a piece can exceed kPieceSize by that one.
    if (out.size() < kPieceSize) return;
    write(out);
    out.clear();
  }
};

// `depth` is the level of v itself: members are indented indent * (depth + 1) spaces, the closing
// bracket indent * depth.
void write_pretty(std::string& out, const Json& v, int indent, int depth, const PieceSink* sink = nullptr) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  if (v.is_object()) {
    if (v.empty()) { out += "{}"; return; }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      write_string(out, it.key());
      out += ": ";
      write_pretty(out, it.value(), indent, depth + 1, sink);
      if (sink) sink->flush_full(out);
    }
    newline(depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) { out += "[]"; return; }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      write_pretty(out, e, indent, depth + 1, sink);
      if (sink) sink->flush_full(out);
    }
    newline(depth);
    out += ']';
  } else {
    write_scalar(out, v);
  }
}

void write_compact(std::string& out, const Json& v) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      write_string(out, it.key());
      out += ": ";
      write_compact(out, it.value());
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      write_compact(out, e);
    }
    out += ']';
  } else {
    write_scalar(out, v);
  }
}

}  // namespace

std::string format_double(double value) {
  // Handled first because to_chars writes these without an 'e', which the split below needs.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, e.g. "1.2345e+02".
  char buf[64];
  // Requesting no precision gives the shortest digits that read back to the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e_pos + 1));

  std::string out = negative ? "-" : "";
  // Outside -4..15 the exponent keeps at least two digits: 1e16 gives 1e+16, 1e-5 gives 1e-05.
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (exponent < 0) {
    // 0.001 (exponent -3) becomes "0." then two zeros then 1.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exponent + 1);
    // 123.45 gives digits 12345 and exponent 2, so int_len is 3 and the text 123.45; 100 gives
    // digits 1, padded to 100.0.
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

std::string quote_json_string(std::string_view text) {
  std::string out;
  write_string(out, text);
  return out;
}

std::string dump_pretty(const Json& value, int indent) {
  std::string out;
  write_pretty(out, value, indent, 0);
  return out;
}

void dump_pretty_to(const Json& value, const JsonTextSink& write, int indent) {
  std::string out;
  // Room for a full piece plus the member that pushes it past kPieceSize before the flush.
  out.reserve(PieceSink::kPieceSize + PieceSink::kPieceSize / 4);
  const PieceSink sink{write};
  write_pretty(out, value, indent, 0, &sink);
  if (!out.empty()) write(out);
}

std::string dump_compact(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

}  // namespace corvix::support
