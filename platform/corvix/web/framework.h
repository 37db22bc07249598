// The web framework of the HTTP API: routers of JSON routes with a path
// prefix and tags, dependencies resolved before a handler runs, JSON
// responses, the blocking pool for blocking calls, and default answers for
// what a handler does not handle. A WebApp is an application of the HTTP
// server interface (corvix/http/server.h), so it is mounted beside the MCP
// endpoint on one server.
//
//   Router router({.prefix = "/api/v1", .tags = {"things"}});
//   router.get("/things", [](Request&) -> Task<Response> {
//     Json list = co_await run_in_threadpool([] { return load_things(); });
//     co_return JsonResponse(Json{{"data", std::move(list)}});
//   });
//   router.post("/things", add_thing, {.dependencies = {require_user()}});
//   WebApp web;
//   web.include_router(router);
//   mounts.mount("/api/v1", web.app());
//
// Per request (method and path matched exactly; no route: 404, the path
// with other methods: 405 with Allow; a body sent to a route that takes
// none, a GET route: 413, the body unread and the connection closed):
//  1. in a task of its own (a copy of the request's task-local values):
//     the route's dependencies in order (each may refuse with HttpError, or
//     register a clean-up on the request), then the body is read (so a
//     refused caller's body never is), then the handler, then the
//     clean-ups in reverse order, also when something failed;
//  2. once the body is read, the client's departure is watched: a client
//     that resets its connection cancels that task (Cancelled reaches the
//     handler's current await, clean-ups still run), and no answer is
//     written; one that only ends its input (a half-close) still gets its
//     answer;
//  3. the response goes out: the handler's, or for HttpError its status,
//     headers and {"detail": ...}; for RequestValidationError 422 with
//     {"detail": [errors]}; for any other failure 500 {"detail": "Internal
//     Server Error"}, logged with its trace.
//
// Threads: the event loop; handlers run blocking work through
// run_in_threadpool. A Router is built before serving and not changed while
// a WebApp made from it serves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvix/http/server.h"
#include "corvix/support/json.h"
#include "corvix/support/runtime/task.h"

namespace corvix::web {

using corvix::http::HeaderPairs;
using corvix::http::Scope;
using corvix::support::Json;
using corvix::support::runtime::Task;

// The logger of the framework's own lines (unhandled failures).
inline constexpr const char* LOGGER_NAME = "corvix.web";

// A response. JSON content is turned into text when it is sent (on the
// blocking pool when `render_in_threadpool`, for content large enough to
// hold the loop), so a handler hands over its value without copying it.
struct Response {
  int status_code = 200;
  // Besides content-type and content-length, which the framework writes.
  HeaderPairs headers;
  std::string media_type = "application/json";
  std::optional<Json> json;  // the content as JSON; else `body`
  std::string body;
  bool render_in_threadpool = false;
};

// A JSON response of `content` (compact text, UTF-8 as it is).
Response JsonResponse(Json content, int status_code = 200, HeaderPairs headers = {});

// A refusal a dependency or handler raises: answered with `status_code`,
// `headers` and {"detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status_code, Json detail, HeaderPairs headers = {});
  int status_code() const noexcept { return status_code_; }
  const Json& detail() const noexcept { return detail_; }
  const HeaderPairs& headers() const noexcept { return headers_; }

 private:
  int status_code_;
  Json detail_;
  HeaderPairs headers_;
};

// A request the route cannot take (its body does not fit the model):
// answered 422 with {"detail": errors}. Each error is {"type", "loc", "msg"}
// ("loc" a list such as ["body", "force"]).
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(Json errors);
  const Json& errors() const noexcept { return errors_; }

 private:
  Json errors_;
};

class Request {
 public:
  Request(Scope scope, std::string body);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const Json& scope() const { return *scope_; }
  const Scope& shared_scope() const { return scope_; }
  std::string method() const;
  std::string path() const;
  // The first header of that name (lower case), as sent.
  std::optional<std::string> header(std::string_view lower_name) const;
  // Empty until the route's dependencies have admitted the caller.
  const std::string& body() const { return body_; }
  void set_body(std::string body);

  // What a dependency of the route yielded, by its name. Throws
  // std::out_of_range for a name the route does not declare.
  const Json& dependency(std::string_view name) const;
  void set_dependency(std::string name, Json value);

  // Runs `cleanup` once the handler is done (or failed, or was cancelled),
  // in the handler's task, after the clean-ups registered later. It must
  // not throw.
  void add_cleanup(std::function<void()> cleanup);
  void run_cleanups() noexcept;

 private:
  Scope scope_;
  std::string body_;
  Json dependencies_ = Json::object();
  std::vector<std::function<void()>> cleanups_;
};

// The request body read as JSON and handed to `Model::model_validate`
// (a static function from Json that throws RequestValidationError).
// A body that is no JSON text is a RequestValidationError of type
// "json_invalid".
Json request_json(const Request& request);
template <class Model>
Model parse_body(const Request& request) {
  return Model::model_validate(request_json(request));
}

using Handler = std::function<Task<Response>(Request& request)>;

// A dependency: runs before the handler and yields a value the handler
// reads by `name` (Request::dependency), or refuses with HttpError so that
// the handler does not run.
struct Dependency {
  std::string name;
  std::function<Task<Json>(Request& request)> resolve;
};

struct RouteOptions {
  std::string name;         // the handler's name
  std::string description;  // its documentation text
  std::vector<Dependency> dependencies;
};

struct Route {
  std::string method;  // upper case
  std::string path;    // with the router's prefix
  Handler handler;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<Dependency> dependencies;
  // False for GET and HEAD routes: a request to them that carries a body
  // is refused, never read.
  bool takes_body = true;
};

struct RouterOptions {
  std::string prefix;  // "" or "/..." without a final "/"
  std::vector<std::string> tags;
};

class Router {
 public:
  explicit Router(RouterOptions options = {});
  const std::string& prefix() const { return options_.prefix; }
  const std::vector<std::string>& tags() const { return options_.tags; }

  // Registers `handler` for `method` at prefix + `path`. Throws
  // std::invalid_argument for a path not starting with "/" or a method and
  // path registered already.
  Router& add_route(std::string method, const std::string& path, Handler handler, RouteOptions options = {});
  Router& get(const std::string& path, Handler handler, RouteOptions options = {});
  Router& post(const std::string& path, Handler handler, RouteOptions options = {});

  const std::vector<Route>& routes() const { return routes_; }

 private:
  RouterOptions options_;
  std::vector<Route> routes_;
};

class WebApp {
 public:
  // Adds every route of `router` (copied). Throws std::invalid_argument for
  // a method and path another router registered.
  WebApp& include_router(const Router& router);
  const std::vector<Route>& routes() const { return routes_; }

  // The application serving the routes as they are now.
  corvix::http::App app() const;

 private:
  std::vector<Route> routes_;
};

// Runs `fn` on the event loop's blocking pool (the runtime's run_blocking)
// and resumes the caller with its result or its exception.
template <class F>
auto run_in_threadpool(F fn) {
  return corvix::support::runtime::run_blocking(std::move(fn));
}

}  // namespace corvix::web
