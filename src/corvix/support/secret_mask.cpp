#include "corvix/support/secret_mask.h"

#include <algorithm>
#include <utility>

namespace corvix::support {
namespace {

bool is_word_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Where `secret` next stands whole in `text` from `from`, or npos.
std::size_t find_whole(std::string_view text, std::string_view secret, std::size_t from) {
  const bool word_start = is_word_byte(secret.front());
  const bool word_end = is_word_byte(secret.back());
  for (std::size_t pos = text.find(secret, from); pos != std::string_view::npos; pos = text.find(secret, pos + 1)) {
    const std::size_t end = pos + secret.size();
    const bool joined_before = word_start && pos > 0 && is_word_byte(text[pos - 1]);
    const bool joined_after = word_end && end < text.size() && is_word_byte(text[end]);
    if (!joined_before && !joined_after) return pos;
  }
  return std::string_view::npos;
}

}  // namespace

void SecretMask::add(std::string_view secret) {
  if (secret.size() < MIN_SECRET_BYTES) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  const auto at = std::find_if(secrets_.begin(), secrets_.end(),
                               [&](const std::string& held) { return held.size() < secret.size(); });
  secrets_.insert(at, std::string(secret));
}

void SecretMask::add_authorization(std::string_view header_value) {
  add(header_value);
  const std::size_t blank = header_value.find(' ');
  if (blank == std::string_view::npos) return;
  std::string_view credential = header_value.substr(blank + 1);
  while (!credential.empty() && credential.front() == ' ') credential.remove_prefix(1);
  add(credential);
}

bool SecretMask::found_in(std::string_view text) const {
  return std::any_of(secrets_.begin(), secrets_.end(),
                     [&](const std::string& secret) { return find_whole(text, secret, 0) != std::string_view::npos; });
}

bool SecretMask::mask(std::string& text) const {
  bool changed = false;
  for (const std::string& secret : secrets_) {
    for (std::size_t pos = find_whole(text, secret, 0); pos != std::string::npos;
         pos = find_whole(text, secret, pos + SECRET_MASK.size())) {
      text.replace(pos, secret.size(), SECRET_MASK);
      changed = true;
    }
  }
  return changed;
}

void SecretMask::mask(Json& value) const {
  if (secrets_.empty()) return;
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      mask(v->get_ref<std::string&>());
    } else if (v->is_array()) {
      for (Json& item : *v)
        if (item.is_string() || item.is_structured()) pending.push_back(&item);
    } else if (v->is_object()) {
      // A name cannot change in place (the object's index finds members by
      // it): such an object is built again, its values moved, not copied.
      const bool renamed = std::any_of(v->items().begin(), v->items().end(),
                                       [&](const auto& member) { return found_in(member.key()); });
      if (renamed) {
        Json rebuilt = Json::object();
        for (auto& [name, member] : v->items()) {
          std::string masked = name;
          mask(masked);
          rebuilt[masked] = std::move(member);
        }
        *v = std::move(rebuilt);
      }
      for (Json& member : *v)
        if (member.is_string() || member.is_structured()) pending.push_back(&member);
    }
  }
}

}  // namespace corvix::support
