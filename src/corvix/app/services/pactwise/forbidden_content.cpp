// Credentials and raw payloads must not be stored in the contract: a walk
// over every key of a product, at any depth, in document order.
#include <string_view>
#include <unordered_map>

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

struct KeyVerdict {
  bool sensitive = false;
  bool payload = false;
};

KeyVerdict judge_key(std::string_view key) {
  // Keys are short ASCII names nearly always: those are normalised in place.
  char buffer[64];
  std::string_view normalized;
  std::string owned;
  bool ascii = key.size() <= sizeof buffer;
  for (std::size_t i = 0; ascii && i < key.size(); ++i) {
    const char c = key[i];
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    else buffer[i] = c == '-' ? '_' : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (ascii) {
    normalized = std::string_view(buffer, key.size());
  } else {
    owned = normalized_key(key);
    normalized = owned;
  }
  return {is_sensitive(normalized), is_member(FORBIDDEN_PAYLOAD_KEYS, normalized)};
}

// The verdict on a key, remembered: a document repeats the same few dozen
// key names in every product. A verdict depends on the key's text alone, so
// one thread's memory serves all its validations; it is bounded, so a
// document of countless distinct keys costs no more than a few of them.
KeyVerdict verdict_on(const std::string& key) {
  static constexpr std::size_t kLimit = 4096;
  thread_local std::unordered_map<std::string, KeyVerdict> known;
  if (auto it = known.find(key); it != known.end()) return it->second;
  const KeyVerdict verdict = judge_key(key);
  if (known.size() < kLimit) known.emplace(key, verdict);
  return verdict;
}

}  // namespace

void _scan_forbidden_content(const Json& value, const std::string& location, Errors& errors) {
  // An explicit stack keeps the walk safe for any nesting depth. Each frame
  // stands at the member being looked at, so the location of a finding is
  // made from the stack when there is one, not for every member.
  struct Frame {
    const Json* node;
    Json::const_iterator it;
    std::size_t index;
    bool inside = false;  // the walk is below the member at `it`
  };
  if (!value.is_object() && !value.is_array()) return;
  std::vector<Frame> stack;
  stack.reserve(16);
  auto location_here = [&] {
    std::string path = location;
    for (const Frame& frame : stack) {
      if (frame.node->is_object()) {
        path += '.';
        path += frame.it.key();
      } else {
        path += '[';
        path += std::to_string(frame.index);
        path += ']';
      }
    }
    return path;
  };
  stack.push_back({&value, value.cbegin(), 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.inside) {
      frame.inside = false;
      ++frame.it;
      ++frame.index;
    }
    if (frame.it == frame.node->cend()) {
      stack.pop_back();
      continue;
    }
    const Json& child = frame.it.value();
    if (frame.node->is_object()) {
      const KeyVerdict verdict = verdict_on(frame.it.key());
      if (verdict.sensitive) _add_error(errors, location_here(), "不得保存凭证或敏感身份字段");
      if (verdict.payload) _add_error(errors, location_here(), "不得保存真实结果载荷或临时下载地址");
    }
    if (child.is_object() || child.is_array()) {
      frame.inside = true;
      stack.push_back({&child, child.cbegin(), 0});  // `frame` dead from here
    } else {
      ++frame.it;
      ++frame.index;
    }
  }
}

}  // namespace corvix::app::services::pactwise
