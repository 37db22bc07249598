// corvix upload, run as a child process against a file-service stand-in on
// loopback that is also the Marlo back end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "corvix/support/json.h"
#include "host/corvix_command.h"
#include "testing/fixtures.h"
#include "testing/loopback_server.h"
#include "testing/upload_server.h"

namespace {

namespace fs = std::filesystem;
using corvix::testing::run_corvix;
using corvix::testing::ScriptedReply;
using Json = ::corvix::support::Json;

class UploadCommand : public ::testing::Test {
 protected:
  UploadCommand() { corvix::testing::write_file(file_, "a,b\n1,2\n"); }

  corvix::support::ProcessResult upload(std::vector<std::string> args, corvix::support::Environment extra = {}) {
    corvix::support::Environment env = corvix::support::current_environment();
    for (const char* name : {"CORVIX_JWT", "CORVIX_SESSION_ID", "CORVIX_FILE_UPLOAD_FIELD",
                             "CORVIX_FILE_UPLOAD_FOLDER", "CORVIX_FILE_UPLOAD_PUBLIC"})
      env.erase(name);
    env["HOME"] = dir_.path().string();  // no session file there unless a test writes one
    env["CORVIX_SESSION_FILE"] = "";
    env["CORVIX_MARLO_URL"] = server_.url();
    env["CORVIX_FILE_UPLOAD_ENDPOINT"] = "/v1/file/upload";
    env["CORVIX_FILE_UPLOAD_RETRIES"] = "0";
    for (const auto& [k, v] : extra) env[k] = v;
    args.insert(args.begin(), "upload");
    return run_corvix(args, {.env = env});
  }

  corvix::testing::NoProxy no_proxy_;
  corvix::testing::UploadServer server_;
  corvix::testing::TempDir dir_;
  std::filesystem::path file_ = dir_ / "report.csv";
};

// The JWT from the environment goes out as a Bearer header. With --json the record holds the URL,
// the server's whole reply under raw, and the message line.
TEST_F(UploadCommand, UploadsWithTheJwtFromTheEnvironmentAndPrintsTheRecord) {
  auto r = upload({file_.string(), "--folder", "reports", "--purpose", "weekly", "--public", "1", "--metadata",
                   R"({"week": 12, "名称": "周报"})", "--json"},
                  {{"CORVIX_JWT", "J"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Parsing and dumping again makes the comparison depend only on the fields and values, not on
  // how the command spaces its JSON.
  EXPECT_EQ(Json::parse(r.out).dump(),
            R"({"url":"https://files.example.com/f/1","raw":{"code":0,"data":{"url":"https://files.example.com/f/1"}},)"
            R"("message":"文件已上传：https://files.example.com/f/1"})");
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer J");
  const auto parts = request.parts();
  // The parts come in a fixed order (folder, public, purpose, metadata, file), not the order the
  // options were given: "--purpose weekly" came before "--public 1" on the command line, yet "1"
  // is part 1 and "weekly" is part 2.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].content, "reports");
  EXPECT_EQ(parts[1].content, "1");
  EXPECT_EQ(parts[2].content, "weekly");
  // The metadata is sent exactly as given, with its spacing and its non-ASCII key and value, not
  // re-serialised.
  EXPECT_EQ(parts[3].content, R"({"week": 12, "名称": "周报"})");
  EXPECT_EQ(parts[4].filename, "report.csv");
  EXPECT_EQ(parts[4].content, "a,b\n1,2\n");

  // Without --json only the message line reaches stdout.
  auto plain = upload({file_.string()}, {{"CORVIX_JWT", "J"}});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, "文件已上传：https://files.example.com/f/1\n");
}

// Two scripted replies: the first answers the token exchange with token T, and the default second
// one answers the upload. The session id itself travels as the brisaneUserToken cookie.
TEST_F(UploadCommand, ASessionIdIsTradedAtTheBackEndAndTheSessionFileServesTheLocalLogin) {
  server_.script({{.body = R"({"code": 0, "data": {"token": "T"}})"}, {}});
  auto traded = upload({file_.string(), "--json"}, {{"CORVIX_SESSION_ID", "S"}});
  ASSERT_EQ(traded.exit_code, 0) << traded.out << traded.err;
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/auth/session/token");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer T");
  EXPECT_EQ(requests[1].header("Cookie"), "brisaneUserToken=S");

  // A session file under HOME with mode 0600 supplies both the token (LT) and the session id (L)
  // when the environment gives neither.
  corvix::testing::write_file(dir_ / ".corvix" / "session.json", R"({"session_id": "L", "token": "LT"})");
  std::filesystem::permissions(dir_ / ".corvix" / "session.json", static_cast<std::filesystem::perms>(0600));
  auto local = upload({file_.string(), "--json"});
  ASSERT_EQ(local.exit_code, 0) << local.out << local.err;
  requests = server_.requests();
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer LT");
  EXPECT_EQ(requests.back().header("Cookie"), "brisaneUserToken=L");

  // A session file others may write could have been planted: not used.
  std::filesystem::permissions(dir_ / ".corvix" / "session.json", static_cast<std::filesystem::perms>(0666));
  // With mode 0666 the upload still goes out, but with no Authorization or Cookie header, and a
  // warning goes to stderr.
  auto loose = upload({file_.string(), "--json"});
  EXPECT_EQ(server_.requests().back().header("Authorization"), std::nullopt);
  EXPECT_EQ(server_.requests().back().header("Cookie"), std::nullopt);
  EXPECT_NE(loose.err.find("的权限过宽（应为 0600），已忽略"), std::string::npos) << loose.err;
}

TEST_F(UploadCommand, TheSessionFileWarningShowsItsPathEscaped) {
  // A home directory whose name would retitle the terminal and reverse what
  // follows it; the warning about its session file quotes the path.
  const fs::path home = dir_ / "\x1b]0;pwned\x07\u202e";
  corvix::testing::write_file(home / ".corvix" / "session.json", R"({"session_id": "L", "token": "LT"})");
  // 0644 lets no one else write, yet it is still refused as wider than 0600.
  std::filesystem::permissions(home / ".corvix" / "session.json", static_cast<std::filesystem::perms>(0644));
  auto r = upload({file_.string()}, {{"HOME", home.string()}});
  // The expected path spells each control character as literal backslash text, so ESC appears as
  // the four characters \x1b.
  EXPECT_NE(r.err.find("本地登录会话文件 " + (dir_ / "\\x1b]0;pwned\\x07\\u202e").string() +
                       "/.corvix/session.json 的权限过宽（应为 0600），已忽略"),
            std::string::npos)
      << r.err;
  // Neither the raw ESC byte nor U+202E may appear anywhere in stderr, not just in the warning.
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\u202e"), std::string::npos) << r.err;
}

TEST_F(UploadCommand, FailuresAreCodedRecords) {
  // No credentials are set, so the 401 body supplies both the message and business_code, and the
  // HTTP status lands in status_code.
  server_.script({{.status = 401, .body = R"({"code": "UNAUTHENTICATED", "message": "请先登录"})"}});
  auto refused = upload({file_.string(), "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(Json::parse(refused.out).dump(),
            R"({"error":{"code":"FILE_UPLOAD_HTTP_ERROR","message":"请先登录","status_code":401,)"
            R"("business_code":"UNAUTHENTICATED"}})");
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), std::nullopt);

  // A missing path and a directory give different messages, and neither reaches the server.
  const std::pair<std::string, std::string> cases[] = {
      {(dir_ / "missing.csv").string(), "上传文件不存在：" + (dir_ / "missing.csv").string()},
      {dir_.path().string(), "无法读取上传文件：" + dir_.path().string()},
  };
  for (const auto& [path, message] : cases) {
    auto r = upload({path, "--json"});
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(Json::parse(r.out)["error"]["code"], "FILE_UPLOAD_ERROR") << r.out;
    EXPECT_EQ(Json::parse(r.out)["error"]["message"], message) << r.out;
  }

  // The semicolon in the session id is refused before anything is sent: the server still holds
  // only the single request from the 401 case.
  auto injected = upload({file_.string()}, {{"CORVIX_SESSION_ID", "S; admin=1"}, {"CORVIX_JWT", "J"}});
  EXPECT_EQ(injected.exit_code, 1);
  EXPECT_EQ(injected.err, "FILE_UPLOAD_ERROR: 上传请求含有无法安全发送的值（换行、NUL 或分号），已拒绝\n");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UploadCommand, EveryLocalFileFailureIsAFileUploadErrorRecord) {
  const fs::path fifo = dir_ / "pipe.csv";
  // A FIFO has a path but cannot be read as a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string changed = "上传文件在上传过程中被修改：" + file_.string();
  struct Case {
    std::string name;
    fs::path path;
    std::function<void()> arrange;
    ScriptedReply reply;
    std::string message;
  };
  const Case cases[] = {
      {"a FIFO", fifo, [] {}, {}, "无法读取上传文件：" + fifo.string()},
      // Far more than the socket buffers hold: the shrink comes while the
      // file is still being read.
      {"a file that shrinks", file_, [&] { fs::resize_file(file_, 64u << 20); },
       {.before_body = [&] { fs::resize_file(file_, 10); }}, changed},
      {"a file that grows", file_, [&] { corvix::testing::write_file(file_, "a,b\n"); },
       {.before_body = [&] { std::ofstream(file_, std::ios::binary | std::ios::app) << "1,2\n"; }}, changed},
  };
  // Each case arranges the file before scripting the reply, so the command starts from that size.
  // SCOPED_TRACE names the case in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    server_.script({c.reply});
    auto r = upload({c.path.string(), "--json"}, {{"CORVIX_JWT", "J"}});
    EXPECT_EQ(r.exit_code, 1);
    // Local file failures carry status_code null. Building the expected value as Json and dumping
    // it keeps the key order the same as the parsed output's.
    const Json expected = {{"error", {{"code", "FILE_UPLOAD_ERROR"}, {"message", c.message}, {"status_code", nullptr}}}};
    EXPECT_EQ(Json::parse(r.out).dump(), expected.dump()) << r.out << r.err;
  }
}

// Two replies are scripted because the command runs twice.
TEST_F(UploadCommand, ControlCharactersOfAServiceShowEscapedWithoutJson) {
  // ESC starting a title change and a screen clear, C1 CSI, DEL.
  const std::string message = "请先登录\x1b]0;pwned\x07\x1b[2J\xc2\x9b"
                              "31m\x7f";
  const std::string body = Json{{"code", 7}, {"message", message}}.dump();
  server_.script({{.status = 401, .body = body}, {.status = 401, .body = body}});
  auto plain = upload({file_.string()});
  EXPECT_EQ(plain.exit_code, 1);
  // Without --json, each control character is shown as \xNN. The C1 CSI, sent as the UTF-8 bytes
  // C2 9B, appears as \x9b, its code point.
  EXPECT_EQ(plain.err, "FILE_UPLOAD_HTTP_ERROR: 请先登录\\x1b]0;pwned\\x07\\x1b[2J\\x9b31m\\x7f\n");
  auto json = upload({file_.string(), "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(Json::parse(json.out)["error"]["message"], message);
  EXPECT_NE(json.out.find("\\u001b]0;pwned"), std::string::npos) << json.out;
}

TEST_F(UploadCommand, BadOptionsAreUsageErrors) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{file_.string(), "--public", "2"},
                                              {file_.string(), "--metadata", "[1]"},
                                              {file_.string(), "--metadata", "{"},
                                              {}}) {
    // A public value of 2, metadata that is not an object, metadata that is not JSON, and a
    // missing file argument all exit 2 before any request is sent.
    EXPECT_EQ(upload(args).exit_code, 2) << ::testing::PrintToString(args);
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
