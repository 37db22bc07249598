// The web framework as an HTTP client sees it: routing under a prefix,
// dependencies before the handler and clean-ups after it, the default
// answers, and a client that leaves in the middle of a handler.
#include "corvix/web/framework.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "corvix/support/json_reader.h"
#include "corvix/support/runtime/cancelled.h"
#include "corvix/support/runtime/event_loop.h"
#include "testing_mcp/mcp_fixtures.h"

namespace corvix::web {
namespace {

using corvix::testing::http_request;
using corvix::testing::raw_exchange;
using corvix::testing::ServedApp;
using namespace std::chrono_literals;

// Shorthand for turning a response body into Json.
Json parse(const std::string& text) { return corvix::support::parse_json_text(text); }

// What the handlers saw, in order, from any thread.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so tests can inspect the lines while handlers may still
  // be appending.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

struct Model {
  std::string name;
  // Anything but an object with a string "name" throws RequestValidationError with a detail list.
  // The framework answers that error with 422, and the test checks its loc of ["body","name"].
  static Model model_validate(const Json& body) {
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      throw RequestValidationError(Json::array({Json{{"type", "missing"}, {"loc", {"body", "name"}}, {"msg", "Field required"}}}));
    }
    return Model{body["name"].get<std::string>()};
  }
};

class FrameworkTest : public ::testing::Test {
 protected:
  // Keeps the status, the body parsed as Json, and the raw response for header checks.
  struct RawResponseProbe {
    int status;
    Json body;
    corvix::testing::RawResponse raw;
  };

  FrameworkTest() {
    // The "user" dependency reads x-user. When the header is absent it throws HttpError 401 with a
    // detail and a WWW-Authenticate header. Otherwise it logs the caller, registers a clean-up,
    // and resolves to the name, which the handler reads back through request.dependency("user").
    Dependency user{.name = "user", .resolve = [this](Request& request) -> Task<Json> {
                      const std::optional<std::string> who = request.header("x-user");
                      if (!who) throw HttpError(401, Json("who are you"), {{"www-authenticate", "Bearer"}});
                      journal.add("dependency " + *who);
                      // The clean-up runs after the handler has finished, so it captures `who` by
                      // value instead of referring to the coroutine's local.
                      request.add_cleanup([this, who] { journal.add("cleanup " + *who); });
                      co_return Json(*who);
                    }};
    // The prefix and the tag apply to every route of this router; both are checked through
    // web.routes().
    Router router({.prefix = "/api/v1", .tags = {"things"}});
    router.get("/things", [this](Request&) -> Task<Response> {
      journal.add("list");
      auto read = [] { return Json::array({"a", "b"}); };
      // The list is built on a pool thread and awaited, so the handler resumes on the loop with
      // the result.
      Json list = co_await run_in_threadpool(std::move(read));
      Json body = Json::object();
      body["data"] = std::move(list);
      co_return JsonResponse(std::move(body));
    });
    // The POST handler's behaviour depends on the posted name. "boom" throws and yields 500.
    // "slow" sleeps 10 s, so the hang-up test can catch it mid-handler. "pause" sleeps 50 ms for
    // the half-close test. Any other name is answered with 201.
    router.post(
        "/things",
        [this](Request& request) -> Task<Response> {
          // The body is parsed inside the handler, after the dependencies have run, which is why a
          // refused caller is never asked for a valid body.
          Model model = parse_body<Model>(request);
          journal.add("add " + model.name + " by " + request.dependency("user").get<std::string>());
          if (model.name == "boom") throw std::runtime_error("disk on fire");
          if (model.name == "slow") {
            journal.add("waiting");
            co_await corvix::support::runtime::sleep_for(10s);
          }
          if (model.name == "pause") co_await corvix::support::runtime::sleep_for(50ms);
          Response big = JsonResponse(Json{{"added", model.name}}, 201, {{"x-extra", "1"}});
          // Rendering is moved to the thread pool; the test checks that status, body and the extra
          // header still arrive intact.
          big.render_in_threadpool = true;
          co_return big;
        },
        {.name = "add_thing", .dependencies = {user}});
    web.include_router(router);
    served = std::make_unique<ServedApp>(web.app());
  }

  // Sends X-User: ann by default; passing {} sends no user at all. The JSON content type is always
  // appended.
  RawResponseProbe post(const std::string& body, std::vector<std::string> headers = {"X-User: ann"}) {
    headers.push_back("Content-Type: application/json");
    return probe(raw_exchange(served->port(), http_request("POST", "/api/v1/things", headers, body)));
  }

  static RawResponseProbe probe(corvix::testing::RawResponse raw) {
    // An empty body probes as null Json rather than failing to parse.
    return RawResponseProbe{raw.status, raw.body.empty() ? Json() : parse(raw.body), raw};
  }

  // The journal is declared before `web` and `served`, so it outlives the server whose handlers
  // write to it through `this`.
  Journal journal;
  WebApp web;
  std::unique_ptr<ServedApp> served;
};

TEST_F(FrameworkTest, RoutesUnderThePrefixAndAnswersTheRestWithDefaults) {
  const auto list = probe(raw_exchange(served->port(), http_request("GET", "/api/v1/things")));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, (Json{{"data", {"a", "b"}}}));
  EXPECT_EQ(list.raw.header("content-type"), "application/json");

  // The route path without its prefix matches nothing.
  const auto missing = probe(raw_exchange(served->port(), http_request("GET", "/things")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (Json{{"detail", "Not Found"}}));
  // A known path with an unregistered method is answered with 405, and Allow lists the methods
  // registered on that path.
  const auto wrong_method = probe(raw_exchange(served->port(), http_request("DELETE", "/api/v1/things")));
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.raw.header("allow"), "GET, POST");
  // Index 1 is the POST route, the second one registered, carrying both the router's tag and its
  // own name.
  EXPECT_EQ(web.routes().at(1).tags, std::vector<std::string>{"things"});
  EXPECT_EQ(web.routes().at(1).name, "add_thing");
}

TEST_F(FrameworkTest, ResolvesDependenciesFirstAndCleansUpAfterTheHandler) {
  const auto added = post(R"({"name": "box"})");
  EXPECT_EQ(added.status, 201);
  EXPECT_EQ(added.body, (Json{{"added", "box"}}));
  EXPECT_EQ(added.raw.header("x-extra"), "1");
  // Order of events: the dependency first, then the handler, then the clean-up once the handler is
  // done.
  EXPECT_EQ(journal.all(), (std::vector<std::string>{"dependency ann", "add box by ann", "cleanup ann"}));
}

TEST_F(FrameworkTest, ARefusingDependencyKeepsTheHandlerFromRunning) {
  // The body does not fit either: the refusal of the dependency comes first.
  const auto refused = post("not json", {});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, (Json{{"detail", "who are you"}}));
  EXPECT_EQ(refused.raw.header("www-authenticate"), "Bearer");
  EXPECT_TRUE(journal.all().empty());
}

TEST_F(FrameworkTest, AnswersBodiesThatDoNotFitWith422AndFailuresWith500) {
  // "{" is not JSON and gets type json_invalid. The second body is valid JSON but lacks name, so
  // it fails in model_validate.
  const auto not_json = post("{");
  EXPECT_EQ(not_json.status, 422);
  EXPECT_EQ(not_json.body.at("detail")[0].at("type"), "json_invalid");
  const auto unfit = post(R"({"title": "box"})");
  EXPECT_EQ(unfit.status, 422);
  EXPECT_EQ(unfit.body.at("detail")[0].at("loc"), Json::array({"body", "name"}));

  // Captures log messages while it is alive, so only this call's error is checked.
  corvix::testing::LogCapture logs;
  const auto failed = post(R"({"name": "boom"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, (Json{{"detail", "Internal Server Error"}}));
  // The body hides the exception text, and the log gets one error line naming the method and path.
  EXPECT_EQ(logs.messages(LOGGER_NAME, corvix::support::LogLevel::error),
            std::vector<std::string>{"Exception in route POST /api/v1/things"});
  // Clean-ups run on every path.
  EXPECT_EQ(journal.all().back(), "cleanup ann");
}

TEST_F(FrameworkTest, AClientThatLeavesCancelsItsHandler) {
  const int fd = corvix::testing::connect_loopback(served->port());
  const std::string request =
      http_request("POST", "/api/v1/things", {"X-User: bob", "Content-Type: application/json"}, R"({"name": "slow"})");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Polls for up to about one second (500 × 2 ms) until "waiting" is logged, that is, until the
  // handler sits in its 10 s sleep.
  for (int i = 0; i < 500 && journal.all().size() < 3; ++i) std::this_thread::sleep_for(2ms);
  // SO_LINGER with a zero timeout makes close() reset the connection instead of sending FIN, so
  // the server sees an abrupt hang-up rather than the half-close of the next test.
  linger hard{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  // Polls until the clean-up is logged. The expected journal has nothing after "waiting", so the
  // handler never got past its sleep, yet its clean-up still ran.
  for (int i = 0; i < 500 && journal.all().back() != "cleanup bob"; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(journal.all(),
            (std::vector<std::string>{"dependency bob", "add slow by bob", "waiting", "cleanup bob"}));
  // The server goes on serving.
  EXPECT_EQ(raw_exchange(served->port(), http_request("GET", "/api/v1/things")).status, 200);
}

// Ending its input after the request is no hang-up: the client that
// half-closes its side gets the handler's answer.
TEST_F(FrameworkTest, AClientThatHalfClosesGetsItsAnswer) {
  const int fd = corvix::testing::connect_loopback(served->port());
  const std::string request =
      http_request("POST", "/api/v1/things", {"X-User: cy", "Content-Type: application/json"}, R"({"name": "pause"})");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  std::string raw;
  char buffer[4096];
  // Reads until the server closes the connection or recv fails.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto answer = probe(corvix::testing::parse_raw_response(raw));
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, (Json{{"added", "pause"}}));
  EXPECT_EQ(journal.all(), (std::vector<std::string>{"dependency cy", "add pause by cy", "cleanup cy"}));
}

// A caller the dependencies refuse is answered before its body arrives,
// and the body is never read.
TEST_F(FrameworkTest, ARefusedCallersBodyIsNeverRead) {
  const int fd = corvix::testing::connect_loopback(served->port());
  // The receive timeout bounds the test at 3 s. If the server waited for the announced body
  // instead of answering, recv would fail, raw would stay empty, and the ASSERT below would stop
  // the test.
  timeval limit{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // No X-User is sent, and only the first bytes of the announced 1000000-byte body follow the
  // head.
  const std::string head = "POST /api/v1/things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1000000\r\n\r\n{\"name\": ";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  ASSERT_FALSE(raw.empty());
  const auto refused = probe(corvix::testing::parse_raw_response(raw));
  EXPECT_EQ(refused.status, 401);
  // The answer announces that the connection closes; the recv loop above ends because the server
  // does close it.
  EXPECT_EQ(refused.raw.header("connection"), "close");
  EXPECT_TRUE(journal.all().empty());
}

// A GET route takes no body: one sent to it is refused before the handler
// runs, never read, and the connection closed; an empty one is no body.
TEST_F(FrameworkTest, ABodySentToARouteThatTakesNoneIsRefusedUnread) {
  // Covers both ways of announcing a body: a length and chunked encoding.
  for (const std::string announced : {"Content-Length: 4000000", "Transfer-Encoding: chunked"}) {
    const int fd = corvix::testing::connect_loopback(served->port());
    const std::string head = "GET /api/v1/things HTTP/1.1\r\nHost: 127.0.0.1\r\n" + announced + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    timeval limit{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    ASSERT_FALSE(raw.empty()) << announced;
    const auto refused = probe(corvix::testing::parse_raw_response(raw));
    EXPECT_EQ(refused.status, 413) << announced;
    EXPECT_EQ(refused.body, (Json{{"detail", "This route takes no request body"}})) << announced;
    EXPECT_EQ(refused.raw.header("connection"), "close") << announced;
  }
  EXPECT_TRUE(journal.all().empty());
  // A zero Content-Length counts as no body, so the GET route answers normally.
  const auto empty = probe(raw_exchange(served->port(), "GET /api/v1/things HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                        "Content-Length: 0\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(empty.status, 200);
}

// Rules of registration: a path must start with a slash; the same method and path may not be
// registered twice, while the same path with another method may; and a router may be included only
// once.
TEST(Router, RefusesPathsWithoutSlashAndRoutesTwice) {
  Router router({.prefix = "/api"});
  const Handler ok = [](Request&) -> Task<Response> { co_return JsonResponse(Json::object()); };
  router.get("/a", ok);
  EXPECT_THROW(router.get("a", ok), std::invalid_argument);
  EXPECT_THROW(router.get("/a", ok), std::invalid_argument);
  router.post("/a", ok);
  WebApp web;
  web.include_router(router);
  EXPECT_THROW(web.include_router(router), std::invalid_argument);
}

}  // namespace
}  // namespace corvix::web
