#include "corvix/support/secret_mask.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace corvix::support {
namespace {

bool is_continuation_byte(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

// A UTF-8 character holds at most three continuation bytes; in text that is
// no UTF-8 a run is widened no further than that.
constexpr int kMaxContinuationBytes = 3;

// Widens the run [begin, end) of `text` to whole characters.
void widen_to_characters(std::string_view text, std::size_t& begin, std::size_t& end) {
  for (int i = 0; i < kMaxContinuationBytes && begin > 0 && is_continuation_byte(text[begin]); ++i) --begin;
  for (int i = 0; i < kMaxContinuationBytes && end < text.size() && is_continuation_byte(text[end]); ++i) ++end;
}

// Past this many edges a state's edges are searched by halves.
constexpr std::uint32_t kLinearEdges = 8;

}  // namespace

bool SecretMask::take(std::string_view secret) {
  if (secret.size() < MIN_SECRET_BYTES) return false;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return false;
  secrets_.emplace_back(secret);
  return true;
}

void SecretMask::add(std::string_view secret) {
  if (take(secret)) rebuild();
}

void SecretMask::add(const std::vector<std::string>& secrets) {
  bool taken = false;
  for (const std::string& secret : secrets) taken = take(secret) || taken;
  if (taken) rebuild();
}

void SecretMask::add_authorization(std::string_view header_value) {
  add(header_value);
  const std::size_t blank = header_value.find(' ');
  if (blank == std::string_view::npos) return;
  std::string_view credential = header_value.substr(blank + 1);
  while (!credential.empty() && credential.front() == ' ') credential.remove_prefix(1);
  add(credential);
}

void SecretMask::rebuild() {
  // The trie of the secrets, each state's edges in a list of its own.
  struct TrieState {
    std::vector<Edge> edges;
    std::uint32_t match = 0;
  };
  std::vector<TrieState> trie(1);
  longest_ = 0;
  for (const std::string& secret : secrets_) {
    std::uint32_t state = 0;
    for (const char ch : secret) {
      const auto byte = static_cast<unsigned char>(ch);
      const auto& edges = trie[state].edges;
      const auto it = std::find_if(edges.begin(), edges.end(), [&](const Edge& e) { return e.byte == byte; });
      if (it != edges.end()) {
        state = it->target;
        continue;
      }
      const auto next = static_cast<std::uint32_t>(trie.size());
      trie[state].edges.push_back({byte, next});
      trie.emplace_back();
      state = next;
    }
    trie[state].match = static_cast<std::uint32_t>(secret.size());
    longest_ = std::max(longest_, secret.size());
  }

  nodes_.assign(trie.size(), Node{});
  edges_.clear();
  for (std::size_t i = 0; i < trie.size(); ++i) {
    auto& edges = trie[i].edges;
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.byte < b.byte; });
    nodes_[i].match = trie[i].match;
    nodes_[i].first_edge = static_cast<std::uint32_t>(edges_.size());
    nodes_[i].edge_count = static_cast<std::uint32_t>(edges.size());
    edges_.insert(edges_.end(), edges.begin(), edges.end());
  }
  root_.fill(0);
  for (const Edge& e : trie[0].edges) root_[e.byte] = e.target;

  // Failure links, breadth first: a state's link is the state of the longest
  // proper suffix of its bytes that begins a secret, so every state closer
  // to the root is linked before it. A state inherits the longest match of
  // its link: a secret that ends inside a longer one is found there too.
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes_.size());
  for (const Edge& e : trie[0].edges) queue.push_back(e.target);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const Node& parent = nodes_[queue[head]];
    for (std::uint32_t k = 0; k < parent.edge_count; ++k) {
      const Edge& e = edges_[parent.first_edge + k];
      Node& child = nodes_[e.target];
      child.fail = step(parent.fail, e.byte);
      child.match = std::max(child.match, nodes_[child.fail].match);
      queue.push_back(e.target);
    }
  }
}

std::uint32_t SecretMask::step(std::uint32_t state, unsigned char byte) const {
  while (state != 0) {
    const Node& node = nodes_[state];
    const Edge* first = edges_.data() + node.first_edge;
    const Edge* last = first + node.edge_count;
    const Edge* it = node.edge_count <= kLinearEdges
                         ? std::find_if(first, last, [&](const Edge& e) { return e.byte == byte; })
                         : std::lower_bound(first, last, byte, [](const Edge& e, unsigned char b) { return e.byte < b; });
    if (it != last && it->byte == byte) return it->target;
    state = node.fail;
  }
  return root_[byte];
}

void SecretMask::collect(std::string_view text, std::vector<Span>& out, bool first_only) const {
  out.clear();
  if (secrets_.empty() || text.size() < MIN_SECRET_BYTES) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (state == 0) {
      state = root_[bytes[i]];
      continue;  // one byte begins no secret
    }
    state = step(state, bytes[i]);
    const std::uint32_t match = nodes_[state].match;
    if (match == 0) continue;
    // The longest secret that ends here holds every shorter one that does;
    // one that began earlier may reach back over the runs found before.
    Span span{i + 1 - match, i + 1};
    widen_to_characters(text, span.begin, span.end);
    while (!out.empty() && span.begin < out.back().end) {
      span.begin = std::min(span.begin, out.back().begin);
      span.end = std::max(span.end, out.back().end);
      out.pop_back();
    }
    out.push_back(span);
    if (first_only) return;
  }
}

bool SecretMask::found_in(std::string_view text) const {
  std::vector<Span> spans;
  collect(text, spans, true);
  return !spans.empty();
}

// Each run holds a whole secret, so it is never shorter than the mask.
static_assert(MIN_SECRET_BYTES >= SECRET_MASK.size());

bool SecretMask::mask(std::string& text, std::vector<Span>& spans) const {
  collect(text, spans, false);
  if (spans.empty()) return false;
  // Compacted front to back, in place: the text written never overtakes the
  // text read, and no second buffer is made (a fresh one of a large reply
  // costs more than the search).
  char* const bytes = text.data();
  std::size_t write = spans.front().begin;
  std::size_t read = write;
  for (const Span& span : spans) {
    std::memmove(bytes + write, bytes + read, span.begin - read);
    write += span.begin - read;
    std::memcpy(bytes + write, SECRET_MASK.data(), SECRET_MASK.size());
    write += SECRET_MASK.size();
    read = span.end;
  }
  std::memmove(bytes + write, bytes + read, text.size() - read);
  write += text.size() - read;
  text.resize(write);
  return true;
}

bool SecretMask::mask(std::string& text) const {
  std::vector<Span> spans;
  return mask(text, spans);
}

void SecretMask::mask_names(Json::object_t& members, std::vector<Span>& spans) const {
  const bool any = std::any_of(members.begin(), members.end(), [&](const auto& member) {
    collect(member.first, spans, true);
    return !spans.empty();
  });
  if (!any) return;
  // A name cannot change in place (the object's index finds members by it):
  // the object is built again, its values moved, not copied.
  std::vector<std::string> names;
  std::vector<bool> renamed;
  names.reserve(members.size());
  renamed.reserve(members.size());
  std::unordered_set<std::string> taken;
  for (const auto& member : members) {
    names.push_back(member.first);
    renamed.push_back(mask(names.back(), spans));
    if (!renamed.back()) taken.insert(member.first);
  }
  std::unordered_map<std::string, std::size_t> next_number;
  Json::object_t rebuilt;
  rebuilt.reserve(members.size());
  std::size_t i = 0;
  for (auto& member : members) {
    std::string& name = names[i];
    if (renamed[i] && taken.contains(name)) {
      std::size_t& number = next_number.try_emplace(name, 2).first->second;
      std::string numbered;
      do {
        numbered = name + "#" + std::to_string(number++);
      } while (taken.contains(numbered));
      name = std::move(numbered);
    }
    if (renamed[i]) taken.insert(name);
    rebuilt.emplace(std::move(name), std::move(member.second));
    ++i;
  }
  members = std::move(rebuilt);
}

void SecretMask::mask(Json& value) const {
  if (secrets_.empty()) return;
  std::vector<Span> spans;
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      mask(v->get_ref<std::string&>(), spans);
      continue;
    }
    if (v->is_object()) mask_names(v->get_ref<Json::object_t&>(), spans);
    if (v->is_structured())
      for (Json& member : *v)
        if (member.is_string() || member.is_structured()) pending.push_back(&member);
  }
}

}  // namespace corvix::support
