/*
 * Checks the URL helpers against literal inputs: url_split must cut a URL into scheme, authority,
 * path, query and fragment, and url_unsplit must rebuild the exact input from those parts.
 * url_resolve must merge a reference into a base URL, and split_authority must separate user info,
 * host and port.
 */
#include "corvix/support/url.h"

#include <gtest/gtest.h>

namespace corvix::support {
namespace {

TEST(UrlSplit, SeparatesTheFiveComponents) {
  auto p = url_split("HTTPS://u:p@Host:8443/a/b.git?q=1#frag");
  EXPECT_EQ(p.scheme, "HTTPS");
  EXPECT_EQ(p.authority, "u:p@Host:8443");
  EXPECT_EQ(p.path, "/a/b.git");
  EXPECT_EQ(p.query, "q=1");
  EXPECT_EQ(p.fragment, "frag");

  // A "?" and "#" with nothing after them, and no path, give empty path, query and fragment.
  auto empty_parts = url_split("http://h?#");
  EXPECT_EQ(empty_parts.path, "");
  EXPECT_EQ(empty_parts.query, "");
  EXPECT_EQ(empty_parts.fragment, "");
  // Text with no colon has no scheme, and on the next line a leading digit rules one out, so
  // scheme tests false in both.
  EXPECT_FALSE(url_split("/path/only").scheme);
  EXPECT_FALSE(url_split("1http://x").scheme);
  // Split then unsplit must return the input exactly, including the empty text, a scheme-relative
  // "//h/p", a relative path and the scp-like and mailto forms.
  for (const std::string u : {"https://u@h:1/p?q#f", "//h/p", "rel/x", "", "git@github.com:o/r.git", "mailto:a@b"})
    EXPECT_EQ(url_unsplit(url_split(u)), u);
}

TEST(UrlResolve, FollowsTheExamplesOfRfc3986) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},           {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},          {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"},       {"..", "http://a/b/"},
      {"../g", "http://a/b/g"}, {"../../../g", "http://a/g"},   {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."}, {"g/../h", "http://a/b/c/h"},  {"https://x/y/../z", "https://x/z"},
  };
  for (const auto& [ref, expected] : cases) EXPECT_EQ(url_resolve(base, ref), expected) << ref;
  // A scheme-relative reference keeps only the base's scheme; the base host and path are dropped.
  EXPECT_EQ(url_resolve("https://gitforwindows.org/install/windows", "//github.com/x.exe"), "https://github.com/x.exe");
}

TEST(Authority, UserInfoRunsToTheLastAtAndPortsAreChecked) {
  // User info runs to the last "@", so the "@" in the password stays in it; the host comes back
  // lower-cased, and "0443" reads as 443.
  auto a = split_authority("u:p@ss@Example.COM:0443");
  EXPECT_EQ(a.userinfo, "u:p@ss");
  EXPECT_EQ(a.host(), "example.com");
  EXPECT_EQ(a.port_number(), 443);
  // A bracketed host is returned without brackets, and its inner colons are not taken for the port
  // separator.
  auto v6 = split_authority("[::1]:8080");
  EXPECT_EQ(v6.host(), "::1");
  EXPECT_EQ(v6.port_number(), 8080);
  // An empty or missing port is no port; non-digits or a value above 65535 throw
  // std::invalid_argument.
  EXPECT_EQ(split_authority("h:").port_number(), std::nullopt);
  EXPECT_EQ(split_authority("h").port_number(), std::nullopt);
  EXPECT_THROW(split_authority("h:x1").port_number(), std::invalid_argument);
  EXPECT_THROW(split_authority("h:65536").port_number(), std::invalid_argument);
  EXPECT_EQ(split_authority("h:65535").port_number(), 65535);
}

}  // namespace
}  // namespace corvix::support
