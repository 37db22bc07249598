/*
 * Tests HttpClient against a local TLS server from LoopbackServer that answers for the fixture's
 * host name. test_hooks make the client trust the server's certificate file and send the
 * connection to the server. The fixture registers every route before start(). The client returns
 * each response, including redirects and error statuses, as a value with status, headers and body;
 * require_success turns a failure status into HttpStatusError. download streams a successful body
 * to a file under a byte limit.
 */
#include "corvix/support/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include "testing/fixtures.h"
#include "testing/loopback_server.h"

namespace corvix::support {
namespace {

namespace fs = std::filesystem;
using corvix::testing::LoopbackServer;
using corvix::testing::TempDir;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    auto& http = server_.http();
    http.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Thing", "one");
      res.set_content("hello", "text/plain");
    });
    http.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/hello");
      res.set_content("see /hello", "text/plain");
    });
    http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    http.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      // The charset parameter is quoted and in mixed case; charset() is expected to give it back
      // unquoted and lower-cased.
      res.set_content("caf\xe9", "text/html; Charset=\"ISO-8859-1\"");
    });
    http.Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\xc4\xe3\xba\xc3", "text/html; charset=gbk");
    });
    http.Get("/bad-utf8", [](const httplib::Request&, httplib::Response& res) {
      // An invalid UTF-8 byte in a body with no declared charset.
      res.set_content("ok\xff!", "text/html");
    });
    http.Get("/unknown-charset", [](const httplib::Request&, httplib::Response& res) {
      // An unknown charset name; the expected text shows the body is read as UTF-8, with U+FFFD
      // for the bad byte.
      res.set_content("\xc3\xa9\xff", "text/html; charset=no-such-charset");
    });
    http.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    // The size comes from the path. The provider writes at most 16384 bytes per call and never
    // goes past size, so the body is exactly that long.
    http.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoul(req.matches[1]);
      res.set_content_provider(size, "application/octet-stream",
                               [size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::string chunk(std::min<std::size_t>(length, 16384), 'x');
                                 sink.write(chunk.data(), std::min(chunk.size(), size - offset));
                                 return true;
                               });
    });
    http.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(stall_mutex_);
      // Waits at most ten seconds for release, so even a client that never gives up lets the test
      // end.
      stall_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_.start();
  }
  // Releasing in the destructor body lets a handler still waiting at /stall return before the
  // members, the server among them, are destroyed.
  ~HttpClientTest() override { release(); }

  void release() {
    std::lock_guard<std::mutex> lock(stall_mutex_);
    released_ = true;
    stall_cv_.notify_all();
  }

  // Every client built from these options trusts the server's certificate file and reaches the
  // loopback server when it asks for the host on port 443.
  HttpClientOptions options() const {
    return {.test_hooks = {.ca_file = server_.ca_file(),
                           .connect_to = {server_.connect_to("downloads.example.org", 443)}}};
  }
  static std::string url(const std::string& path) { return "https://downloads.example.org" + path; }

  corvix::testing::NoProxy no_proxy_;
  LoopbackServer server_{{"downloads.example.org"}};
  TempDir dir_;
  std::mutex stall_mutex_;
  std::condition_variable stall_cv_;
  bool released_ = false;
};

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  HttpClient client(options());
  auto r = client.get(url("/hello"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  // Header lookup ignores letter case, and a missing header is an empty optional.
  EXPECT_EQ(r.header("x-THING"), "one");
  EXPECT_EQ(r.header("X-Other"), std::nullopt);
  EXPECT_EQ(r.body, "hello");
  EXPECT_NO_THROW(require_success(r, url("/hello")));

  auto missing = client.get(url("/missing"));
  EXPECT_EQ(missing.status, 404);
  try {
    require_success(missing, url("/missing"));
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    // The message joins the status, the reason phrase and the URL.
    EXPECT_STREQ(e.what(), "HTTP 404 Not Found for https://downloads.example.org/missing");
  }
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  HttpClient client(options());
  auto r = client.get(url("/moved"));
  EXPECT_EQ(r.status, 302);
  EXPECT_TRUE(r.is_redirect());
  EXPECT_EQ(r.header("location"), "/hello");
  // The server saw only this one request, so the Location was not followed.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"downloads.example.org /moved"});
}

TEST_F(HttpClientTest, TextFollowsTheDeclaredCharset) {
  HttpClient client(options());
  const std::pair<std::string, std::string> cases[] = {
      {"/latin1", "caf\u00e9"},
      {"/gbk", "\u4f60\u597d"},
      {"/bad-utf8", "ok\ufffd!"},
      {"/unknown-charset", "\u00e9\ufffd"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(client.get(url(path)).text(), text) << path;
  EXPECT_EQ(client.get(url("/latin1")).charset(), "iso-8859-1");
  // decode_charset also works on bytes directly; under windows-1252, 0x93 and 0x94 become curly
  // quotes.
  EXPECT_EQ(decode_charset("\x93quoted\x94", "windows-1252"), "\u201cquoted\u201d");
}

TEST_F(HttpClientTest, UntrustedCertificateOrWrongNameFails) {
  // Without the certificate file the server is not trusted.
  HttpClient no_ca({.test_hooks = {.connect_to = {server_.connect_to("downloads.example.org", 443)}}});
  EXPECT_THROW(no_ca.get(url("/hello")), HttpError);
  // Even with the certificate file trusted, reaching the server under a name it was not set up
  // with fails.
  HttpClient wrong_name({.test_hooks = {.ca_file = server_.ca_file(),
                                        .connect_to = {server_.connect_to("other.example.org", 443)}}});
  EXPECT_THROW(wrong_name.get("https://other.example.org/hello"), HttpError);
  // Both failures happen before any request reaches the server's handlers.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, DownloadStreamsASuccessBodyUpToTheLimit) {
  HttpClient client(options());
  const fs::path target = dir_ / "file";
  // A limit equal to the body size is allowed; on success the body goes into the file, not into
  // r.body.
  auto r = client.download(url("/bytes/100000"), target, 100000);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(fs::file_size(target), 100000u);

  // One byte over the limit throws HttpBodyLimitExceeded.
  EXPECT_THROW(client.download(url("/bytes/100001"), target, 100000), HttpBodyLimitExceeded);
  // The chunks before the crossing one stay; the crossing one is not written.
  EXPECT_LE(fs::file_size(target), 100000u);

  // An empty successful body still creates the file.
  client.download(url("/empty"), dir_ / "empty", 10);
  EXPECT_TRUE(fs::exists(dir_ / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
}

TEST_F(HttpClientTest, DownloadLeavesTheTargetAloneForOtherStatuses) {
  HttpClient client(options());
  const fs::path target = dir_ / "file";
  corvix::testing::write_file(target, "old");
  // For a redirect or error status, download returns the response and leaves an existing target's
  // content as it was.
  for (const std::string path : {"/moved", "/missing"}) {
    auto r = client.download(url(path), target, 1000);
    EXPECT_FALSE(r.is_success()) << path;
    EXPECT_EQ(corvix::testing::read_file(target), "old") << path;
  }
  // It does not create a missing target either, while the response headers stay readable.
  EXPECT_EQ(client.download(url("/moved"), dir_ / "new", 1000).header("Location"), "/hello");
  EXPECT_FALSE(fs::exists(dir_ / "new"));
}

TEST_F(HttpClientTest, DownloadIntoAMissingDirectoryIsAFileSystemError) {
  HttpClient client(options());
  // The missing directories are not created, and the error is the filesystem's own, not an
  // HttpError.
  EXPECT_THROW(client.download(url("/hello"), dir_ / "no/such/dir/file", 1000), fs::filesystem_error);
}

TEST_F(HttpClientTest, StalledTransferIsAborted) {
  // Only the stall timeout is shortened. The handler waits up to ten seconds, so finishing within
  // 5s shows that the client gave up on its own.
  HttpClient client({.stall_timeout = std::chrono::milliseconds(1000), .test_hooks = options().test_hooks});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.get(url("/stall")), HttpError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HttpClientConnect, HandshakeThatNeverCompletesHitsTheConnectTimeout) {
  corvix::testing::NoProxy no_proxy;
  // A socket that listens but never accepts: the kernel completes TCP, TLS
  // never answers.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind takes any free loopback port, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  // connect_to sends the host to the silent socket; the 300ms connect timeout must also cover the
  // unfinished TLS handshake for the call to fail within 3s.
  HttpClient client({.connect_timeout = std::chrono::milliseconds(300),
                     .test_hooks = {.connect_to = {"silent.example.org:443:127.0.0.1:" + std::to_string(port)}}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.get("https://silent.example.org/"), HttpError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ::close(sock);
}

}  // namespace
}  // namespace corvix::support
