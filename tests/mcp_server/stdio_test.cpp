// The MCP framework over stdio as a client sees it: one JSON-RPC payload per
// line, one answer line per request, over real pipes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvix/support/json_text.h"
#include "corvix/support/runtime/event_loop.h"
#include "mcp_server/echo_server.h"

namespace corvix::mcp::server {
namespace {

using testing::echo_server;

// Serves `input` on a pipe until its end and returns the answer lines,
// sorted (requests are answered concurrently, in any order).
std::vector<std::string> serve_lines(McpServer& server, const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  std::thread writer([fd = in[1], &input] {
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::string output;
  std::thread reader([fd = out[0], &output] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  });
  {
    corvix::support::runtime::EventLoop loop;
    loop.run(server.serve_stdio(in[0], out[1]));
  }
  ::close(in[0]);
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(out[0]);
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

const std::string kInvalidNull = R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request"}})";

TEST(Stdio, AnswersWhatIsNoMessageAndUnknownToolsWithJsonRpcErrors) {
  auto server = echo_server();
  struct Case {
    std::string line;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"[]", {kInvalidNull}},
      {"5", {kInvalidNull}},
      {"[1, 2]", {"[" + kInvalidNull + ", " + kInvalidNull + "]"}},
      {R"({"jsonrpc":"2.0","id":1})", {R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32600, "message": "Invalid Request"}})"}},
      {R"({"jsonrpc":"2.0","id":2,"result":{}})", {}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {R"({"jsonrpc":"2.0","id":-123456789012345678901234567890,"method":"ping"})",
       {R"({"jsonrpc": "2.0", "id": -123456789012345678901234567890, "result": {}})"}},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})",
       {R"({"jsonrpc": "2.0", "id": 4, "error": {"code": -32602, "message": "Unknown tool: nope"}})"}},
      {"{nope", {R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})"}},
  };
  for (const Case& c : cases) EXPECT_EQ(serve_lines(*server, c.line + "\n"), c.answers) << c.line;
}

// A line past the limit is answered with a parse error and skipped to its
// end without being held; the lines after it are served as usual.
TEST(Stdio, ALineLongerThanTheLimitIsAParseErrorAndTheNextLineIsServed) {
  const std::string too_long = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ")" +
                               std::string(4u << 20, 'x') + "\"}}";
  auto server = echo_server();
  const std::string ping = R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})";
  const std::vector<std::string> expected = {
      R"({"jsonrpc": "2.0", "id": 2, "result": {}})",
      R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error: line longer than 4194304 bytes"}})"};
  EXPECT_EQ(serve_lines(*server, too_long + "\n" + ping + "\n"), expected);

  // At the limit a line is read; one byte more is not, whatever the reads
  // it arrives in, and a last line without its end is served too.
  auto small = echo_server({.name = "t", .version = "9", .max_stdio_line_bytes = 100});
  std::string at_limit = R"({"jsonrpc": "2.0", "id": 3, "method": "ping", "params": {"pad": ")";
  at_limit += std::string(100 - at_limit.size() - 3, 'y') + "\"}}";
  ASSERT_EQ(at_limit.size(), 100u);
  const std::string over = at_limit.substr(0, 60) + "z" + at_limit.substr(60);
  EXPECT_EQ(serve_lines(*small, at_limit + "\n" + over + "\n" + std::string(70000, 'q') + "\n" + ping),
            (std::vector<std::string>{
                R"({"jsonrpc": "2.0", "id": 2, "result": {}})",
                R"({"jsonrpc": "2.0", "id": 3, "result": {}})",
                R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error: line longer than 100 bytes"}})",
                R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error: line longer than 100 bytes"}})"}));
}

// Ctrl-C cancels the serving task. While input keeps coming, each read is
// done before the task resumes, so a cancel often finds no read under way:
// lost there, the server would go on until the input stopped.
TEST(Stdio, ACancelWhileInputKeepsComingEndsTheServer) {
  auto server = echo_server();
  for (int round = 0; round < 10; ++round) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // Blank lines: read and passed over, never answered.
    const std::string blanks(60 * 1024, '\n');
    ASSERT_EQ(::write(in[1], blanks.data(), blanks.size()), static_cast<ssize_t>(blanks.size()));
    {
      corvix::support::runtime::EventLoop loop;
      auto serving = loop.spawn(server->serve_stdio(in[0], out[1]));
      std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
      serving.cancel();
      for (int i = 0; i < 1000 && !serving.done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_TRUE(serving.done()) << "round " << round;
      // Unblocks a server that missed the cancel, so the loop can end.
      ::close(in[1]);
    }
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
  }
}

}  // namespace
}  // namespace corvix::mcp::server
