/*
 * Splits URLs into their five components by the generic syntax, joins them back, and resolves a
 * reference against a base using those components. url_resolve splits both strings with url_split,
 * builds the target parts by the cases of RFC 3986 section 5.2.2, cleans paths with
 * remove_dot_segments and joins the result with url_unsplit. redact_url uses the same split and
 * join, dropping some parts. split_authority and Authority take apart an authority string, and
 * percent_decode_bytes works on any text.
 */
#include "corvix/support/url.h"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "corvix/support/text.h"

namespace corvix::support {
namespace {

// A letter is allowed anywhere; digits, "+", "-" and "." are allowed only after the first
// character.
bool scheme_char(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

// RFC 3986, section 5.2.4, on a view of the input that only shrinks.
std::string remove_dot_segments(std::string_view in) {
  auto starts = [&](std::string_view prefix) { return in.substr(0, prefix.size()) == prefix; };
  std::string out;
  // Each round removes or moves a leading piece of in, so the loop ends. Example: "/a/b/../c"
  // appends "/a" and "/b", then turns "/../c" into "/c" while cutting out back to "/a", then
  // appends "/c", giving "/a/c".
  while (!in.empty()) {
    if (starts("../")) {
      in.remove_prefix(3);
    } else if (starts("./")) {
      in.remove_prefix(2);
    } else if (starts("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (starts("/../") || in == "/..") {
      if (in == "/..") in = "/";
      else in.remove_prefix(3);
      // Drops the last output segment together with its slash; when out holds no slash, it is
      // emptied entirely.
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies one segment, keeping its leading "/", up to but not including the next "/".
      std::size_t start = in[0] == '/' ? 1 : 0;
      std::size_t next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string merge_paths(const UrlParts& base, const std::string& ref_path) {
  if (base.authority && base.path.empty()) return "/" + ref_path;
  auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return ref_path;
  return base.path.substr(0, slash + 1) + ref_path;
}

}  // namespace

UrlParts url_split(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    // A name that fails the check, such as "1x:y" or "/a:b", is not a scheme, and the text, colon
    // included, stays for the later components.
    for (std::size_t i = 0; i < colon && ok; ++i) ok = scheme_char(rest[i], i == 0);
    // A ":" after "/", "?" or "#" belongs to a later component.
    if (ok) {
      parts.scheme = std::string(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.rfind("//", 0) == 0) {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    parts.authority = std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  parts.path = std::string(rest);
  return parts;
}

std::string url_unsplit(const UrlParts& p) {
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

std::string url_resolve(std::string_view base_text, std::string_view reference) {
  const UrlParts base = url_split(base_text);
  const UrlParts ref = url_split(reference);
  UrlParts t;
  if (ref.scheme) {
    t = ref;
    t.path = remove_dot_segments(ref.path);
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = remove_dot_segments(ref.path);
      t.query = ref.query;
    } else {
      // An empty reference path keeps the base path, and keeps the base query unless the reference
      // has one.
      if (ref.path.empty()) {
        t.path = base.path;
        t.query = ref.query ? ref.query : base.query;
      } else {
        t.path = remove_dot_segments(ref.path[0] == '/' ? ref.path : merge_paths(base, ref.path));
        t.query = ref.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  t.fragment = ref.fragment;
  return url_unsplit(t);
}

Authority split_authority(std::string_view authority) {
  Authority a;
  std::string_view rest = authority;
  // rfind takes the last "@", so an "@" inside the userinfo stays there: "a@b@h" gives userinfo
  // "a@b" and host "h".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    a.userinfo = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  // A bracketed IPv6 literal keeps its colons. Only a ":" right after "]" starts the port; other
  // text after "]" is not kept. Without a closing "]", the text falls through to the plain split
  // at the first ":".
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close != std::string_view::npos) {
      a.host_raw = std::string(rest.substr(0, close + 1));
      rest.remove_prefix(close + 1);
      if (!rest.empty() && rest[0] == ':') a.port = std::string(rest.substr(1));
      return a;
    }
  }
  // The first ":" starts the port, so "h:" gives a port that is present but empty.
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    a.port = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
  }
  a.host_raw = std::string(rest);
  return a;
}

std::string Authority::host() const {
  std::string_view h = host_raw;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return ascii_lower(h);
}

// Digits are accumulated one by one and checked against 65535 after each, so the long never grows
// past that. "080" gives 80, while a sign or a space throws.
std::optional<int> Authority::port_number() const {
  if (!port || port->empty()) return std::nullopt;
  long value = 0;
  for (char c : *port) {
    if (c < '0' || c > '9') throw std::invalid_argument("port is not a number: " + *port);
    value = value * 10 + (c - '0');
    if (value > 65535) throw std::invalid_argument("port out of range 0-65535: " + *port);
  }
  return static_cast<int>(value);
}

}  // namespace corvix::support

namespace corvix::support {

namespace {
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" needs two characters after it. "%4G" or a trailing "%4" is copied as written, "%2f"
    // gives "/", and "%%41" gives "%" followed by "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string redact_url(std::string_view url) {
  UrlParts parts = url_split(url);
  if (parts.authority) {
    const std::size_t at = parts.authority->rfind('@');
    if (at != std::string::npos) parts.authority = parts.authority->substr(at + 1);
  }
  parts.query.reset();
  parts.fragment.reset();
  return url_unsplit(parts);
}

}  // namespace corvix::support
