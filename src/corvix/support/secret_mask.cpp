#include "corvix/support/secret_mask.h"

#include <algorithm>
#include <utility>

namespace corvix::support {
namespace {

bool is_word_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// True unless `secret` at `pos` runs on into a word character at an end
// where it has one itself.
bool stands_whole(std::string_view text, std::size_t pos, std::string_view secret) {
  const std::size_t end = pos + secret.size();
  const bool joined_before = is_word_byte(secret.front()) && pos > 0 && is_word_byte(text[pos - 1]);
  const bool joined_after = is_word_byte(secret.back()) && end < text.size() && is_word_byte(text[end]);
  return !joined_before && !joined_after;
}

}  // namespace

void SecretMask::add(std::string_view secret) {
  if (secret.size() < MIN_SECRET_BYTES) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  const auto at = std::find_if(secrets_.begin(), secrets_.end(),
                               [&](const std::string& held) { return held.size() < secret.size(); });
  secrets_.insert(at, std::string(secret));

  window_ = secrets_.back().size();
  shift_.fill(window_);
  window_end_.fill(false);
  for (const std::string& held : secrets_) {
    for (std::size_t i = 0; i + 1 < window_; ++i) {
      auto& shift = shift_[static_cast<unsigned char>(held[i])];
      shift = std::min(shift, window_ - 1 - i);
    }
    window_end_[static_cast<unsigned char>(held[window_ - 1])] = true;
  }
}

void SecretMask::add_authorization(std::string_view header_value) {
  add(header_value);
  const std::size_t blank = header_value.find(' ');
  if (blank == std::string_view::npos) return;
  std::string_view credential = header_value.substr(blank + 1);
  while (!credential.empty() && credential.front() == ' ') credential.remove_prefix(1);
  add(credential);
}

std::optional<SecretMask::Hit> SecretMask::next_hit(std::string_view text, std::size_t from) const {
  if (secrets_.empty()) return std::nullopt;
  for (std::size_t pos = from; pos + window_ <= text.size();) {
    const auto c = static_cast<unsigned char>(text[pos + window_ - 1]);
    if (window_end_[c]) {
      for (const std::string& secret : secrets_) {
        if (text.size() - pos >= secret.size() && text.compare(pos, secret.size(), secret) == 0 &&
            stands_whole(text, pos, secret))
          return Hit{pos, secret.size()};
      }
    }
    pos += shift_[c];
  }
  return std::nullopt;
}

bool SecretMask::found_in(std::string_view text) const { return next_hit(text, 0).has_value(); }

bool SecretMask::mask(std::string& text) const {
  bool changed = false;
  for (auto hit = next_hit(text, 0); hit; hit = next_hit(text, hit->pos + SECRET_MASK.size())) {
    text.replace(hit->pos, hit->length, SECRET_MASK);
    changed = true;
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
