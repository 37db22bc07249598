// Credentials and raw payloads must not be stored in the contract: a walk
// over every key of a product, at any depth, in document order.
#include <string_view>

#include "corvix/support/text.h"
#include "validators.h"

namespace corvix::app::services::pactwise {
namespace {

std::string normalized_key(std::string_view key) {
  std::string out = support::unicode_lower(key);
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

bool is_sensitive(std::string_view key) {
  for (std::string_view part : SENSITIVE_KEY_PARTS)
    if (key.find(part) != std::string_view::npos) return true;
  return false;
}

}  // namespace

void _scan_forbidden_content(const Json& value, const std::string& location, Errors& errors) {
  // An explicit stack keeps the walk safe for any nesting depth. The current
  // location is one growing text: each frame remembers how long it was
  // before its own segment, so a deep chain costs memory linear in depth.
  struct Frame {
    const Json* node;
    Json::const_iterator it;
    std::size_t index;
    std::size_t base;  // length of `path` that names `node`
  };
  if (!value.is_object() && !value.is_array()) return;
  std::string path = location;
  std::vector<Frame> stack;
  stack.push_back({&value, value.cbegin(), 0, path.size()});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.it == frame.node->cend()) {
      stack.pop_back();
      continue;
    }
    path.resize(frame.base);
    const Json& child = frame.it.value();
    if (frame.node->is_object()) {
      const std::string& key = frame.it.key();
      path += '.';
      path += key;
      const std::string normalized = normalized_key(key);
      if (is_sensitive(normalized)) _add_error(errors, path, "不得保存凭证或敏感身份字段");
      if (is_member(FORBIDDEN_PAYLOAD_KEYS, std::string_view(normalized)))
        _add_error(errors, path, "不得保存真实结果载荷或临时下载地址");
    } else {
      path += '[';
      path += std::to_string(frame.index);
      path += ']';
    }
    ++frame.it;
    ++frame.index;
    if (child.is_object() || child.is_array()) stack.push_back({&child, child.cbegin(), 0, path.size()});  // `frame` dead from here
  }
}

}  // namespace corvix::app::services::pactwise
