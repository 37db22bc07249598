// URL splitting and reference resolution by the generic syntax of RFC 3986.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvix::support {

// The five components of a URL. A component that is absent differs from one
// that is present but empty ("http://h/?" has an empty query).
struct UrlParts {
  std::optional<std::string> scheme;     // as written (not lower-cased)
  std::optional<std::string> authority;  // after "//", up to "/", "?" or "#"
  std::string path;
  std::optional<std::string> query;      // without "?"
  std::optional<std::string> fragment;   // without "#"
};

// Splits by the generic syntax. A scheme is recognised only when it starts
// with a letter and holds letters, digits, "+", "-" and "." up to the ":".
UrlParts url_split(std::string_view url);

// Joins the components back; url_join(url_split(u)) == u for every u.
std::string url_unsplit(const UrlParts& parts);

// Resolves `reference` against `base` (RFC 3986, section 5.2, with dot
// segments removed). An absolute reference comes back with only its dot
// segments removed.
std::string url_resolve(std::string_view base, std::string_view reference);

// The parts of an authority "userinfo@host:port". The user information runs
// to the last "@"; an IPv6 literal keeps its brackets in `host_raw` and loses
// them in `host()`.
struct Authority {
  std::optional<std::string> userinfo;
  std::string host_raw;
  std::optional<std::string> port;  // the text after ":", possibly empty

  // Host without brackets, lower-cased (ASCII).
  std::string host() const;
  // The port as a number; nothing when absent or empty. Throws
  // std::invalid_argument when it is not decimal digits or exceeds 65535.
  std::optional<int> port_number() const;
};

Authority split_authority(std::string_view authority);

// `url` without the user information of its authority, its query and its
// fragment: the form in which a configured URL, which may carry a password
// or a key in either place, is shown or logged.
std::string redact_url(std::string_view url);

// Turns every "%" followed by two hexadecimal digits into that byte; any
// other "%" stays as written. The result is raw bytes (not checked to be
// UTF-8).
std::string percent_decode_bytes(std::string_view text);

}  // namespace corvix::support
