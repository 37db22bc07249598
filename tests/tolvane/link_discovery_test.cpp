/*
 * Tests how the Windows installer link is found. LinkParser gathers href values from <a> tags, and
 * _windows_installer_url fetches the git-scm.com Windows page through the loopback servers and
 * returns the first link that passes its rules for scheme, host, path, file name and architecture.
 * When nothing matches, the result is GIT-INSTALLER-UNAVAILABLE. A page that cannot be fetched or
 * has a bad status is reported as GIT-DOWNLOAD-FAILED.
 */
#include "install_fixture.h"

namespace corvix::app::services::tolvane {
namespace {

using namespace testing;

// The release-download path every accepted link must sit under; path and name are compared
// case-sensitively.
const std::string kReleases = "https://github.com/git-for-windows/git/releases/download/v2.47.1.windows.1/";

// Called directly, the parser matches the tag name in any case and keeps the last of repeated href
// attributes. It skips null or empty hrefs and tags other than a, and keeps values untrimmed and
// duplicates in order. Through feed, entities are decoded, an unquoted value is read, and area
// tags and comment contents are ignored.
TEST(LinkParser, CollectsTheHrefOfEveryATagAsDelivered) {
  LinkParser parser;
  parser.handle_starttag("A", {{"href", " x "}});
  parser.handle_starttag("a", {{"href", "first"}, {"href", "last"}});
  parser.handle_starttag("a", {{"href", std::nullopt}});
  parser.handle_starttag("a", {{"href", ""}});
  parser.handle_starttag("a", {{"title", "no link"}});
  parser.handle_starttag("link", {{"href", "style.css"}});
  parser.handle_starttag("a", {{"href", " x "}});
  EXPECT_EQ(parser.links, (std::vector<std::string>{" x ", "last", " x "}));

  LinkParser fed;
  fed.feed(R"(<A HREF="a&amp;b"><a href=c><area href=d><!-- <a href=e> -->)");
  EXPECT_EQ(fed.links, (std::vector<std::string>{"a&b", "c"}));
}

class LinkChoice : public InstallWorld {
 protected:
  // Returns either the chosen URL or the error code, so one table column can hold both outcomes.
  std::string choose(const std::string& html, const std::string& architecture) {
    serve_page(html);
    OpenTolvane service(windows_options());
    try {
      return service._windows_installer_url(architecture);
    } catch (const domain::AppGitError& e) {
      return e.code();
    }
  }
};

struct PageCase {
  std::string what;
  std::string html;
  std::string architecture;
  std::string expected;  // the chosen URL, or the error code
};

TEST_F(LinkChoice, PicksTheFirstOfficialSetupForTheArchitecture) {
  const std::string x64 = kReleases + "Git-2.47.1-64-bit.exe";
  const std::string arm = kReleases + "Git-2.47.1-arm64.exe";
  const std::string all = "<a href='" + kReleases + "Git-2.47.1-32-bit.exe'>32</a><a href='" + arm +
                          "'>arm</a><a href='" + x64 + "'>64</a>";
  // The table pins these rules: only https on github.com, host case ignored; relative links
  // resolve against git-scm.com and so fail; a scheme-relative link gets https; text inside a
  // script element is not markup; Portable packages and names containing a backslash or colon are
  // refused; and the first accepted link ends the search.
  const PageCase cases[] = {
      {"upper-case tag and attribute", "<A HREF=\"" + x64 + "\">Git</A>", "x64", x64},
      {"references in href",
       "<a href=\"https:&#x2F;&#x2F;github.com&#x2F;git-for-windows/git/releases/download/v2.47.1.windows.1/"
       "Git-2.47.1-64-bit.exe?a=1&amp;b=2\">",
       "x64", x64 + "?a=1&b=2"},
      {"scheme-relative link", "<a href=\"//github.com/git-for-windows/git/releases/download/v1/Git-1-64-bit.exe\">",
       "x64", "https://github.com/git-for-windows/git/releases/download/v1/Git-1-64-bit.exe"},
      {"path-relative link resolves to the page's own host",
       "<a href=\"/git-for-windows/git/releases/download/v1/Git-1-64-bit.exe\"><a href=\"../Git-1-64-bit.exe\">",
       "x64", "GIT-INSTALLER-UNAVAILABLE"},
      {"http before https", "<a href=\"http://github.com/git-for-windows/git/releases/download/v1/Git-0-64-bit.exe\">"
                            "<a href=\"" + x64 + "\">",
       "x64", x64},
      {"https first wins", "<a href=\"" + x64 + "\"><a href=\"" + kReleases + "Git-2.99.0-64-bit.exe\">", "x64", x64},
      {"link inside a comment", "<!-- <a href=\"" + kReleases + "Git-9.9.9-64-bit.exe\"> --><a href=\"" + x64 + "\">",
       "x64", x64},
      {"link inside a script", "<script>x='<a href=\"" + kReleases + "Git-9.9.9-64-bit.exe\">'</script>", "x64",
       "GIT-INSTALLER-UNAVAILABLE"},
      {"portable package", "<a href=\"" + kReleases + "PortableGit-2.47.1-64-bit.exe\"><a href=\"" + kReleases +
                               "PortableGit-2.47.1-64-bit.7z.exe\">",
       "x64", "GIT-INSTALLER-UNAVAILABLE"},
      {"subdomain, asset host, project site",
       "<a href=\"https://www.github.com/git-for-windows/git/releases/download/v1/Git-1-64-bit.exe\">"
       "<a href=\"https://objects.githubusercontent.com/git-for-windows/git/releases/download/v1/Git-1-64-bit.exe\">"
       "<a href=\"https://git-scm.com/git-for-windows/git/releases/download/v1/Git-1-64-bit.exe\">",
       "x64", "GIT-INSTALLER-UNAVAILABLE"},
      {"upper-case host is the same host", "<a href=\"https://GitHub.com/git-for-windows/git/releases/download/v1/"
                                           "Git-1-64-bit.exe\">",
       "x64", "https://GitHub.com/git-for-windows/git/releases/download/v1/Git-1-64-bit.exe"},
      {"path and name compare case-sensitively",
       "<a href=\"https://github.com/Git-For-Windows/git/releases/download/v1/Git-1-64-bit.exe\">"
       "<a href=\"" + kReleases + "git-1-64-bit.exe\"><a href=\"" + kReleases + "Git-1-64-BIT.EXE\">",
       "x64", "GIT-INSTALLER-UNAVAILABLE"},
      {"x64 takes 64-bit", all, "x64", x64},
      {"arm64 takes arm64", all, "arm64", arm},
      {"any other architecture takes 64-bit", all, "x86", x64},
      {"arm64 without an arm64 Setup", "<a href=\"" + x64 + "\">", "arm64", "GIT-INSTALLER-UNAVAILABLE"},
      {"links that are not a tags, or carry no usable href",
       "<link href=\"" + x64 + "\"><area href=\"" + x64 + "\"><a>x</a><a href>y</a><a href=\"\">z</a>", "x64",
       "GIT-INSTALLER-UNAVAILABLE"},
      {"of repeated hrefs the last counts", "<a href=\"https://example.com/\" href=\"" + x64 + "\">", "x64", x64},
      {"a trailing slash still names the Setup", "<a href=\"" + x64 + "/\">", "x64", x64 + "/"},
      {"a name that could leave the download directory",
       "<a href=\"" + kReleases + "Git-a\\..\\..\\b-64-bit.exe\"><a href=\"" + kReleases + "Git-C:-64-bit.exe\">",
       "x64", "GIT-INSTALLER-UNAVAILABLE"},
      {"the first accepted link ends the search", "<a href=\"" + x64 + "\"><a href=\"" + kReleases + "Git-\\-64-bit.exe\">",
       "x64", x64},
  };
  // Each case serves its own page, replacing the one before, and builds a fresh service.
  for (const auto& c : cases) EXPECT_EQ(choose(c.html, c.architecture), c.expected) << c.what;
}

// The message ends with the requested architecture, and this error carries neither a fix hint nor
// detail.
TEST_F(LinkChoice, NoMatchingLinkNamesTheArchitecture) {
  serve_page("<p>nothing here</p>");
  auto e = caught([&] { OpenTolvane(windows_options())._windows_installer_url("arm64"); });
  EXPECT_EQ(e.code, "GIT-INSTALLER-UNAVAILABLE");
  EXPECT_EQ(e.message, "Git 官网未提供当前架构的 Git for Windows Setup：arm64");
  EXPECT_EQ(e.fix_hint, std::nullopt);
  EXPECT_EQ(e.detail, std::nullopt);
}

// A 301 counts as a failure and is not followed; the cause text includes the status code in every
// case.
TEST_F(LinkChoice, UnreadablePageFailsAsDownloadFailed) {
  for (int status : {301, 404, 500}) {
    if (status == 301) serve_redirect("https://git-scm.com/install/windows", "https://git-scm.com/elsewhere", 301);
    else serve_status("https://git-scm.com/install/windows", status);
    auto e = caught([&] { OpenTolvane(windows_options())._windows_installer_url("x64"); });
    EXPECT_EQ(e.code, "GIT-DOWNLOAD-FAILED") << status;
    EXPECT_EQ(e.message, "访问 Git 官网 Windows 安装页失败：" + e.cause) << status;
    EXPECT_NE(e.cause.find(std::to_string(status)), std::string::npos) << e.cause;
  }
  // The redirect was not followed.
  const auto seen = requests();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "git-scm.com /elsewhere"), 0);
}

// Without the test CA the TLS handshake fails before any HTTP request reaches the server, so the
// request log stays empty.
TEST_F(LinkChoice, UntrustedCertificateFailsAsDownloadFailed) {
  serve_page("<a href=\"" + kInstallerUrl + "\">");
  TolvaneOptions opts = windows_options();
  opts.http_test_hooks.ca_file.reset();
  auto e = caught([&] { OpenTolvane(std::move(opts))._windows_installer_url("x64"); });
  EXPECT_EQ(e.code, "GIT-DOWNLOAD-FAILED");
  EXPECT_TRUE(requests().empty());
}

// The returned URL holds U+00E9 re-encoded as UTF-8, which shows the body was decoded using the
// Content-Type charset rather than read as UTF-8.
TEST_F(LinkChoice, PageIsDecodedByItsDeclaredCharset) {
  // "é" in ISO-8859-1 is one byte that is not UTF-8.
  serve_body("https://git-scm.com/install/windows",
             "<a href=\"" + kReleases + "Git-2.47.1-\xe9-64-bit.exe\">", "text/html; charset=ISO-8859-1");
  EXPECT_EQ(OpenTolvane(windows_options())._windows_installer_url("x64"), kReleases + "Git-2.47.1-\u00e9-64-bit.exe");
}

}  // namespace
}  // namespace corvix::app::services::tolvane
