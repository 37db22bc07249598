#include "corvix/support/json_reader.h"

#include "corvix/support/regular_file.h"
#include "corvix/support/text.h"

namespace corvix::support {
namespace {

// The deepest nesting in `text`, counted outside strings; stops early once
// `limit` is passed. Cheap next to the parse itself, and it keeps a hostile
// document from reaching the parser at all.
bool deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Json parse_json_text(std::string_view text, int max_depth) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    throw JsonReadError(JsonReadError::Kind::kByteOrderMark, "JSON text begins with a byte-order mark");
  if (!is_valid_utf8(text)) throw JsonReadError(JsonReadError::Kind::kInvalidUtf8, "JSON text is not valid UTF-8");
  if (deeper_than(text, max_depth))
    throw JsonReadError(JsonReadError::Kind::kTooDeep,
                        "JSON text is nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw JsonReadError(JsonReadError::Kind::kSyntax, e.what());
  }
}

std::string read_file_bytes(const std::filesystem::path& path) {
  return read_regular_file(path, {.final_link = RegularFile::FinalLink::kFollow});
}

Json read_json_file(const std::filesystem::path& path, int max_depth) {
  return parse_json_text(read_file_bytes(path), max_depth);
}

}  // namespace corvix::support
