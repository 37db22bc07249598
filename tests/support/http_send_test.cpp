// send(): requests with headers, cookies and bodies, multipart uploads
// streamed from files, reply limits, and the two failure kinds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "corvix/support/http_client.h"
#include "testing/fixtures.h"
#include "testing/loopback_server.h"
#include "testing/upload_server.h"

namespace corvix::support {
namespace {

using corvix::testing::ScriptedReply;
using corvix::testing::TempDir;
using corvix::testing::UploadServer;

// Owns a read-only, close-on-exec descriptor for the test's file; `get()` hands out the raw number
// while `Fd` keeps ownership, so the `Fd` must outlive the `send` that reads from it. If the open
// fails, `fd_` holds -1 and the destructor closes nothing.
class Fd {
 public:
  explicit Fd(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Members are built in declaration order, so `no_proxy_` is in place before `server_` starts and
// before any test makes a client.
class HttpSendTest : public ::testing::Test {
 protected:
  corvix::testing::NoProxy no_proxy_;
  UploadServer server_;
  TempDir dir_;
};

TEST_F(HttpSendTest, MultipartBodyCarriesTextPartsThenTheFileInOrder) {
  std::string content;
  // Casting `i * 7` to char walks through all 256 byte values every 256 steps, since 7 and 256
  // share no factor. The 300000-byte file therefore holds NUL and high bytes, which must arrive
  // unchanged.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7);
  corvix::testing::write_file(dir_ / "data.bin", content);
  Fd file(dir_ / "data.bin");

  HttpClient client;
  const auto reply = client.send({.url = server_.url("/up"),
                                  .headers = {{"Authorization", "Bearer abc"}, {"X-Empty", ""}},
                                  .cookies = {{"a", "1"}, {"b", "two"}},
                                  .parts = {{.name = "folder", .text = "uploads"},
                                            {.name = "note", .text = "中文 \"q\""},
                                            {.name = "file",
                                             .file_fd = file.get(),
                                             .filename = "data.bin",
                                             .content_type = "application/octet-stream"}}});
  EXPECT_EQ(reply.status, 200);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/up");
  EXPECT_EQ(r.header("Authorization"), "Bearer abc");
  EXPECT_EQ(r.header("X-Empty"), "");
  EXPECT_EQ(r.header("Cookie"), "a=1; b=two");
  // The server sees no `Expect` header, and `Content-Length` matches the body it received. So the
  // whole multipart body, including the file's size, was counted before sending instead of being
  // sent in chunks.
  EXPECT_EQ(r.header("Expect"), std::nullopt);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  const auto parts = r.parts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "folder");
  EXPECT_EQ(parts[0].content, "uploads");
  // Text parts carry only a name: no filename and no content type.
  EXPECT_EQ(parts[0].filename, std::nullopt);
  EXPECT_EQ(parts[0].content_type, std::nullopt);
  EXPECT_EQ(parts[1].content, "中文 \"q\"");
  EXPECT_EQ(parts[2].name, "file");
  EXPECT_EQ(parts[2].filename, "data.bin");
  EXPECT_EQ(parts[2].content_type, "application/octet-stream");
  EXPECT_EQ(parts[2].content, content);
}

TEST_F(HttpSendTest, QuotesAndLineBreaksInNamesAreEscapedNotInjected) {
  corvix::testing::write_file(dir_ / "f", "x");
  Fd file(dir_ / "f");
  HttpClient client;
  // Both the part name and the filename contain a quote and a CR LF followed by something that
  // looks like a header.
  client.send({.url = server_.url("/up"),
               .parts = {{.name = "a\"b\r\nX-Injected: 1", .text = "v"},
                         {.name = "file", .file_fd = file.get(), .filename = "evil\".txt\r\nContent-Type: text/html"}}});
  const auto parts = server_.requests().at(0).parts();
  ASSERT_EQ(parts.size(), 2u);
  // Quote, CR and LF become `%22`, `%0D` and `%0A`, while the colon and space stay. The value
  // stays inside one header line, so neither part gains an extra header.
  EXPECT_EQ(parts[0].name, "a%22b%0D%0AX-Injected: 1");
  EXPECT_EQ(parts[1].filename, "evil%22.txt%0D%0AContent-Type: text/html");
  for (const auto& part : parts) EXPECT_EQ(part.headers.find("\r\nX-Injected"), std::string::npos);
  EXPECT_EQ(parts[1].headers.find("text/html\r\n"), std::string::npos);
}

TEST_F(HttpSendTest, HeaderAndCookieValuesThatWouldSplitTheRequestAreRefusedBeforeSending) {
  // Each request is refused for a different reason. Values with CR LF, a bare LF or a NUL are
  // refused, as is a header name with a space or no name at all. For cookies, a `;` in a value
  // would add a second cookie, and an `=` in a name is refused too. Parts are refused for CR LF in
  // a content type or a NUL in a name. Quotes and line breaks in part names are escaped instead.
  const std::vector<HttpRequest> refused = {
      {.url = server_.url("/"), .headers = {{"X-A", "one\r\nX-B: two"}}},
      {.url = server_.url("/"), .headers = {{"X-A", "one\ntwo"}}},
      {.url = server_.url("/"), .headers = {{"X-A", std::string("one\0two", 7)}}},
      {.url = server_.url("/"), .headers = {{"X A", "v"}}},
      {.url = server_.url("/"), .headers = {{"", "v"}}},
      {.url = server_.url("/"), .cookies = {{"sid", "abc; admin=1"}}},
      {.url = server_.url("/"), .cookies = {{"sid", "abc\r\nX-B: 1"}}},
      {.url = server_.url("/"), .cookies = {{"s=id", "abc"}}},
      {.url = server_.url("/"), .parts = {{.name = "f", .text = "x", .content_type = "text/plain\r\nX-B: 1"}}},
      {.url = server_.url("/"), .parts = {{.name = std::string("a\0b", 3), .text = "x"}}},
  };
  HttpClient client;
  // `<< i` names which entry did not throw.
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_THROW(client.send(refused[i]), std::invalid_argument) << i;
  // No request reached the server, so every refusal happened before anything was sent.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpSendTest, PlainBodyIsPostedAsGiven) {
  HttpClient client;
  // With no parts, the `body` string is sent as it is, under the caller's own `Content-Type`.
  client.send({.url = server_.url("/token"), .headers = {{"Content-Type", "application/json"}}, .body = "{\"a\": 1}"});
  const auto r = server_.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "{\"a\": 1}");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(HttpSendTest, ReplyBodyOverTheLimitIsATransportFailure) {
  // The first reply is 5000 bytes, over the 4096 limit. The second is exactly 4096, which shows
  // the limit itself is allowed.
  server_.script({{.body = std::string(5000, 'x')}, {.body = std::string(4096, 'x')}});
  HttpClient client;
  try {
    client.send({.url = server_.url("/"), .max_reply_bytes = 4096});
    FAIL();
  } catch (const HttpTimeoutError&) {
    FAIL() << "not a time-out";
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.what(), "the reply body exceeds 4096 bytes");
  }
  // The same client keeps working after the failure.
  EXPECT_EQ(client.send({.url = server_.url("/"), .max_reply_bytes = 4096}).body.size(), 4096u);
}

TEST_F(HttpSendTest, SilentServerIsATimeOutAndARefusedConnectionIsNot) {
  server_.script({{.stall = true}});
  // Allowing less than 5 s for a 1 s stall time-out shows that this setting, and not some longer
  // wait, ended the request.
  HttpClient client({.stall_timeout = std::chrono::milliseconds(1000)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.send({.url = server_.url("/"), .body = "x"}), HttpTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  const std::string closed_port = std::to_string(UploadServer().port());  // gone once the line ends
  try {
    client.send({.url = "http://127.0.0.1:" + closed_port + "/"});
    FAIL();
  } catch (const HttpTimeoutError&) {
    FAIL() << "a refused connection is no time-out";
  } catch (const HttpError&) {
  }
}

TEST_F(HttpSendTest, AReplyThatKeepsTricklingInIsNeverCut) {
  // A byte every 1.2 s: under one byte a second for longer than the stall
  // time-out (libcurl's low-speed rule would end it after about 3 s), but
  // never silent for the stall time-out.
  server_.script({{.body = "abc", .trickle_bytes = 3, .trickle_pause = std::chrono::milliseconds(1200)}});
  // The three bytes take about 3 × 1.2 = 3.6 s in all, longer than the 1.5 s time-out. Each single
  // gap of 1.2 s stays under it, so the reply must come back whole.
  HttpClient client({.stall_timeout = std::chrono::milliseconds(1500)});
  EXPECT_EQ(client.send({.url = server_.url("/")}).body, "abc");
}

TEST_F(HttpSendTest, AFilePartThatIsNoRegularFileIsRefused) {
  // Opening a directory read-only gives a valid descriptor, so `send` itself must notice it is no
  // regular file. It throws a `system_error` with `is_a_directory`, and the server records
  // nothing.
  Fd directory(dir_.path());
  HttpClient client;
  try {
    client.send({.url = server_.url("/"), .parts = {{.name = "file", .file_fd = directory.get(), .filename = "d"}}});
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace corvix::support
