/*
 * Exercises how OpenTolvane fetches the Git installer, against loopback servers that InstallWorld
 * sets up for the real host names. It covers the trusted-URL check, following redirects up to a
 * cap, the size limit, empty bodies, error statuses, TLS trust, a bad target directory and a
 * stalled server. Each failure is read back through caught() as an AppGitError code, message and
 * nested cause. Most cases also assert that no partial file is left at the target.
 */
#include "install_fixture.h"

namespace corvix::app::services::tolvane {
namespace {

using namespace testing;

TEST(TrustedUrl, OnlyHttpsOnTheFourHosts) {
  OpenTolvane service({.environ = Environment{}});
  const std::pair<std::string, std::string> cases[] = {
      {"https://github.com/x", ""},
      {"https://git-scm.com/install/windows", ""},
      {"https://objects.githubusercontent.com/a", ""},
      {"https://release-assets.githubusercontent.com/a", ""},
      {"HTTPS://GITHUB.COM:443/x", ""},
      {"https://user:pw@github.com:8443/x", ""},
      {"http://github.com/x", "github.com"},
      {"https://www.github.com/x", "www.github.com"},
      {"https://github.com.evil.example.com/x", "github.com.evil.example.com"},
      {"https://github.com@Evil.Example.com/x", "evil.example.com"},
      {"https://evil.example.com#@github.com", "evil.example.com"},
      {"ftp://github.com/x", "github.com"},
      {"https:///x", "https:///x"},
      {"/relative/path", "/relative/path"},
      {"", ""},
  };
  for (const auto& [url, named] : cases) {
    // The empty URL also has an empty expected host, but it must be refused with nothing after the
    // colon. The url.empty() test sends it to the failing branch.
    if (named.empty() && !url.empty()) {
      EXPECT_NO_THROW(service._assert_trusted_url(url)) << url;
      continue;
    }
    auto e = caught([&] { service._assert_trusted_url(url); });
    EXPECT_EQ(e.code, "GIT-SOURCE-UNTRUSTED") << url;
    EXPECT_EQ(e.message, "Git 安装包下载地址不在官方可信范围：" + named) << url;
  }
}

// Each download builds a fresh OpenTolvane from windows_options(), so the test CA and connect_to
// hooks send every host to the local servers. SetUp creates dir_/out, the directory the target
// goes into.
class Download : public InstallWorld {
 protected:
  void download(const std::string& url) { OpenTolvane(windows_options())._download(url, target()); }
  Caught failure(const std::string& url) {
    return caught([&] { download(url); });
  }
  fs::path target() const { return dir_ / "out" / "Git-2.47.1-64-bit.exe"; }
  void SetUp() override { fs::create_directories(dir_ / "out"); }

  // A chain /r/<n> on github.com that redirects n times, alternating between
  // absolute and relative targets, before the installer.
  void serve_chain(int n) {
    for (int i = n; i > 0; --i) {
      const std::string next = "/r/" + std::to_string(i - 1);
      serve_redirect("https://github.com/r/" + std::to_string(i), i % 2 ? next : "https://github.com" + next);
    }
    serve_body("https://github.com/r/0", "MZ installer");
  }

  // Streams exactly `size` bytes without building the body in memory. Each call writes one shared
  // 1 MiB chunk, and the last write is cut to size - offset. For a 2.5 MiB body the writes are 1
  // MiB, 1 MiB and 0.5 MiB.
  void serve_size(const std::string& url, std::uint64_t size) {
    serve(url, [size](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size, "application/octet-stream",
                               [size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 static const std::string chunk(1 << 20, 'x');
                                 return sink.write(chunk.data(), std::min<std::uint64_t>(chunk.size(), size - offset));
                               });
    });
  }
};

// Eight redirects take nine requests and succeed. With nine, the requests /r/9 through /r/1 are
// made, and the ninth redirect is refused before /r/0 is fetched, so the cap is eight redirects.
// `before` is needed because requests() keeps the log from the first half.
TEST_F(Download, EightRedirectsPassTheNinthFailsAfterNineRequests) {
  serve_chain(8);
  download("https://github.com/r/8");
  EXPECT_EQ(read_file(target()), "MZ installer");
  EXPECT_EQ(requests().size(), 9u);

  fs::remove(target());
  serve_chain(9);
  const auto before = requests().size();
  auto e = failure("https://github.com/r/9");
  EXPECT_EQ(e.code, "GIT-DOWNLOAD-FAILED");
  EXPECT_EQ(e.message, "Git 安装包重定向次数过多。");
  EXPECT_EQ(requests().size() - before, 9u);
  EXPECT_EQ(requests().back(), "github.com /r/1");  // the tenth address, /r/0, was not asked for
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Download, UntrustedRedirectTargetsReceiveNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://evil.example.com/Git-2.47.1-64-bit.exe", "evil.example.com"},
      {"http://github.com/Git-2.47.1-64-bit.exe", "github.com"},
      {"https://www.github.com/Git-2.47.1-64-bit.exe", "www.github.com"},
  };
  for (const auto& [location, host] : cases) {
    serve_redirect(kInstallerUrl, location);
    serve_body(location, "MZ should never be fetched");
    auto e = failure(kInstallerUrl);
    EXPECT_EQ(e.code, "GIT-SOURCE-UNTRUSTED") << location;
    EXPECT_EQ(e.message, "Git 安装包下载地址不在官方可信范围：" + host) << location;
  }
  for (const auto& request : requests())
    EXPECT_EQ(request, "github.com /git-for-windows/git/releases/download/v2.47.1.windows.1/Git-2.47.1-64-bit.exe");
  EXPECT_FALSE(fs::exists(target()));
}

// Both URLs are refused before any connection. The scheme-less one yields no host, so the whole
// input appears in the message.
TEST_F(Download, UntrustedFirstUrlIsRefusedBeforeAnyRequest) {
  serve_body("http://github.com/x.exe", "MZ");
  EXPECT_EQ(failure("http://github.com/x.exe").code, "GIT-SOURCE-UNTRUSTED");
  EXPECT_EQ(failure("github.com/x.exe").message, "Git 安装包下载地址不在官方可信范围：github.com/x.exe");
  EXPECT_TRUE(requests().empty());
}

// The limit is inclusive: a body of exactly MAX_INSTALLER_BYTES is saved whole. One byte more is
// refused, and the partly written file is removed.
TEST_F(Download, BodyOfExactlyTheLimitIsKeptOneByteMoreIsRefused) {
  serve_size("https://github.com/exact", MAX_INSTALLER_BYTES);
  download("https://github.com/exact");
  EXPECT_EQ(fs::file_size(target()), MAX_INSTALLER_BYTES);
  fs::remove(target());

  serve_size("https://github.com/over", MAX_INSTALLER_BYTES + 1);
  auto e = failure("https://github.com/over");
  EXPECT_EQ(e.code, "GIT-DOWNLOAD-FAILED");
  EXPECT_EQ(e.message, "Git 安装包超过允许的大小。");
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(Download, EmptyBodyIsRefusedAndLeavesNoFile) {
  serve_body(kAssetUrl, "");
  auto e = failure(kAssetUrl);
  EXPECT_EQ(e.code, "GIT-DOWNLOAD-FAILED");
  EXPECT_EQ(e.message, "Git 安装包下载结果为空。");
  EXPECT_FALSE(fs::exists(target()));
}

// A 302 or a 304 with no Location header, and a 302 whose Location is empty, all fail the same
// way. So 304 is handled as a redirect here.
TEST_F(Download, RedirectWithoutLocationFails) {
  for (int status : {302, 304}) {
    serve_status(kInstallerUrl, status);
    auto e = failure(kInstallerUrl);
    EXPECT_EQ(e.code, "GIT-DOWNLOAD-FAILED") << status;
    EXPECT_EQ(e.message, "Git 安装包重定向缺少目标地址。") << status;
  }
  serve_redirect(kInstallerUrl, "");
  EXPECT_EQ(failure(kInstallerUrl).message, "Git 安装包重定向缺少目标地址。");
}

// "../e/third" resolves against /c/d/second on the asset host, the URL that sent it, giving
// /c/e/third. Resolving against the first URL would have given /a/e/third on github.com.
TEST_F(Download, RelativeLocationResolvesAgainstTheReplyingUrl) {
  serve_redirect("https://github.com/a/b/first", "https://release-assets.githubusercontent.com/c/d/second");
  serve_redirect("https://release-assets.githubusercontent.com/c/d/second", "../e/third");
  serve_body("https://release-assets.githubusercontent.com/c/e/third", "MZ");
  download("https://github.com/a/b/first");
  EXPECT_EQ(read_file(target()), "MZ");
}

// The host check ignores case and accepts an explicit :443. The fixture's router lower-cases Host
// and strips the port, so this reaches the kAssetUrl route.
TEST_F(Download, UpperCaseTrustedHostWithExplicitPortPasses) {
  serve_body(kAssetUrl, "MZ");
  download("https://RELEASE-ASSETS.GitHubUserContent.com:443/asset/Git-2.47.1-64-bit.exe");
  EXPECT_EQ(read_file(target()), "MZ");
}

// The message is the fixed prefix followed by the cause's text, and here the cause carries the
// 404.
TEST_F(Download, ErrorStatusOrTransportFailureIsDownloadFailed) {
  serve_status(kAssetUrl, 404);
  auto e = failure(kAssetUrl);
  EXPECT_EQ(e.code, "GIT-DOWNLOAD-FAILED");
  EXPECT_EQ(e.message, "下载 Git 安装包失败：" + e.cause);
  EXPECT_NE(e.cause.find("404"), std::string::npos);
  EXPECT_FALSE(fs::exists(target()));

  // The certificate is not trusted without the test's authority.
  serve_body(kAssetUrl, "MZ");
  TolvaneOptions opts = windows_options();
  // Without the test CA the loopback certificate cannot be verified, so the TLS failure takes the
  // same error path as a bad status.
  opts.http_test_hooks.ca_file.reset();
  auto tls = caught([&] { OpenTolvane(std::move(opts))._download(kAssetUrl, target()); });
  EXPECT_EQ(tls.code, "GIT-DOWNLOAD-FAILED");
  EXPECT_EQ(tls.message, "下载 Git 安装包失败：" + tls.cause);
}

TEST_F(Download, TargetInAMissingDirectoryIsDownloadFailed) {
  serve_body(kAssetUrl, "MZ");
  // The target's parent directory does not exist, so the OS error text becomes the cause.
  auto e = caught([&] { OpenTolvane(windows_options())._download(kAssetUrl, dir_ / "nowhere" / "x.exe"); });
  EXPECT_EQ(e.code, "GIT-DOWNLOAD-FAILED");
  EXPECT_EQ(e.message, "下载 Git 安装包失败：" + e.cause);
  EXPECT_NE(e.cause.find("No such file or directory"), std::string::npos);
}

// The handler blocks for up to 10 s while the client gives up after 1 s. Setting `release` under
// the lock and notifying afterwards lets the server thread finish at once rather than holding up
// teardown.
TEST_F(Download, StalledServerTimesOut) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  serve(kAssetUrl, [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    res.set_content("MZ", "application/octet-stream");
  });
  TolvaneOptions opts = windows_options();
  opts.timeouts.download = std::chrono::milliseconds(1000);
  auto e = caught([&] { OpenTolvane(std::move(opts))._download(kAssetUrl, target()); });
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(e.code, "GIT-DOWNLOAD-FAILED");
  EXPECT_FALSE(fs::exists(target()));
}

}  // namespace
}  // namespace corvix::app::services::tolvane
