/*
 * Serves HTTP requests by matching them against registered routes, then running each route's
 * dependencies, body read, handler and clean-ups. Router collects routes under a prefix, WebApp
 * merges routers, and app() snapshots the routes into a callable that runs serve for each scope.
 * serve spawns the handling task and a watcher that cancels it when the client disconnects.
 * BodyRead makes the watcher wait until the body has been read, since both tasks read from the
 * same receive. Errors become JSON responses with a "detail" member, except cancellation and
 * transport failures, which go back to the server.
 */
#include "corvix/web/framework.h"

#include "corvix/support/allocator_tuning.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/log.h"
#include "corvix/support/runtime/background.h"
#include "corvix/support/runtime/cancelled.h"
#include "corvix/support/runtime/event_loop.h"

namespace corvix::web {
namespace {

using corvix::http::Message;
using corvix::http::Receive;
using corvix::http::Send;
using corvix::support::runtime::TaskHandle;

// Built on first use and shared by every request.
const corvix::support::Logger& web_log() {
  static const corvix::support::Logger logger(LOGGER_NAME);
  return logger;
}

using Routes = std::shared_ptr<const std::vector<Route>>;

Json detail_body(Json detail) {
  Json body = Json::object();
  body["detail"] = std::move(detail);
  return body;
}

Task<std::string> read_body(Receive& receive) {
  std::string body;
  for (;;) {
    Message part = co_await receive();
    // A message other than a body part, such as a disconnect, ends the read with whatever came so
    // far.
    if (part.type != "http.request") break;
    body += part.body;
    if (!part.more_body) break;
  }
  co_return body;
}

// Opens once the body has been read. The client's departure is watched
// from then on: a receive() before would take the body.
struct BodyRead {
  bool done = false;
  corvix::support::runtime::Resume waiting;

  void wake() {
    if (!waiting) return;
    // The waiter is taken out before it runs, so a wake during the resume, or a second wake, finds
    // none and does nothing.
    corvix::support::runtime::Resume resume = std::move(waiting);
    waiting = nullptr;
    resume();
  }
  void open() {
    done = true;
    wake();
  }
};

Task<void> wait_for_body(std::shared_ptr<BodyRead> body_read) {
  if (body_read->done) co_return;
  // done is read again when the suspension starts, so the waiter is stored only while the body is
  // still unread.
  std::function<void(corvix::support::runtime::Resume)> start = [body_read](corvix::support::runtime::Resume resume) {
    if (body_read->done) {
      resume();
    } else {
      body_read->waiting = std::move(resume);
    }
  };
  // Cancelling the watcher resumes it through the stored waiter, so it does not stay parked while
  // the request ends.
  std::function<void()> on_cancel = [body_read] { body_read->wake(); };
  co_await corvix::support::runtime::suspend(std::move(start), std::move(on_cancel));
}

// Dependencies, body, handler and clean-ups: the task the client's
// departure cancels. The body is read only once the dependencies admit
// the caller, so a refused caller's body is never read. `routes` keeps
// `route` alive for as long as the task runs.
Task<Response> handle([[maybe_unused]] Routes routes, const Route* route, std::shared_ptr<Request> request,
                      Receive receive, std::shared_ptr<BodyRead> body_read) {
  // The failure is kept and rethrown only after run_cleanups, so clean-ups run whether the handler
  // returned or threw.
  std::exception_ptr failure;
  std::optional<Response> response;
  try {
    // Dependencies resolve one at a time in their listed order. A throwing one stops the rest, and
    // the body is then never read.
    for (const Dependency& dependency : route->dependencies) {
      Json value = co_await dependency.resolve(*request);
      request->set_dependency(dependency.name, std::move(value));
    }
    std::string body = co_await read_body(receive);
    request->set_body(std::move(body));
    // Only now may the watcher call receive(), since all of the body's parts have been taken.
    body_read->open();
    response.emplace(co_await route->handler(*request));
  } catch (...) {
    failure = std::current_exception();
  }
  request->run_cleanups();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*response);
}

// True once the client has gone, after cancelling the handling.
Task<bool> cancel_on_disconnect(Receive receive, TaskHandle<Response> handling, std::shared_ptr<BodyRead> body_read) {
  co_await wait_for_body(body_read);
  // Any message other than a disconnect ends the watch without cancelling the handling.
  const Message next = co_await receive();
  if (next.type != "http.disconnect") co_return false;
  handling.cancel();
  co_return true;
}

// An HttpError keeps its status and headers, and a validation error gives 422 with its list of
// errors. Anything else is logged with the route and answered with 500, without its details.
Response failure_response(const std::exception_ptr& failure, const Route& route) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& error) {
    return JsonResponse(detail_body(error.detail()), error.status_code(), error.headers());
  } catch (const RequestValidationError& error) {
    return JsonResponse(detail_body(error.errors()), 422);
  } catch (...) {
    web_log().log(corvix::support::LogLevel::error, "Exception in route " + route.method + " " + route.path, failure);
    return JsonResponse(detail_body("Internal Server Error"), 500);
  }
}

Task<void> send_web_response(Send send, Response response) {
  std::string body;
  // Only a JSON value marked render_in_threadpool is dumped in the background; other JSON is
  // dumped on the loop, and a plain body is sent as given.
  const bool large = response.json && response.render_in_threadpool;
  if (large) {
    // The value goes with the work: a large one is also freed off the loop.
    auto render = [value = std::move(*response.json)]() mutable {
      std::string text = corvix::support::dump_compact(value);
      Json().swap(value);
      return text;
    };
    // Background work: it yields the CPU to the loop and to other requests.
    body = co_await corvix::support::runtime::run_in_background(std::move(render));
  } else if (response.json) {
    body = corvix::support::dump_compact(*response.json);
  } else {
    body = std::move(response.body);
  }
  // content-type comes first, then the response's own headers in their order.
  HeaderPairs headers{{"content-type", response.media_type}};
  for (auto& header : response.headers) headers.push_back(std::move(header));
  co_await corvix::http::send_response(std::move(send), response.status_code, std::move(headers), std::move(body));
  // The value and its text are freed now: the pages they held go back to the
  // system, wherever in the pool's arenas they lay.
  if (large) co_await corvix::support::runtime::run_in_background(corvix::support::release_freed_memory);
}

// The request could not be read or answered at all: the server's to
// handle, not the route's.
bool transport_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const corvix::http::RequestBodyError&) {
    return true;
  } catch (const corvix::http::ClientDisconnect&) {
    return true;
  } catch (...) {
    return false;
  }
}

// True when the request's head says a body follows.
bool announces_body(const Json& scope) {
  // Any transfer-encoding counts. A content-length counts when it has a character other than '0',
  // so "0" and "00" announce nothing while "10" does; an absent or empty length announces nothing.
  if (corvix::http::scope_header(scope, "transfer-encoding")) return true;
  const std::optional<std::string> length = corvix::http::scope_header(scope, "content-length");
  return length && length->find_first_not_of('0') != std::string::npos;
}

Task<void> serve(Routes routes, Scope scope, Receive receive, Send send) {
  // Scopes whose type is not "http" are left unanswered.
  if (corvix::http::scope_text(*scope, "type") != "http") co_return;
  const std::string method = corvix::http::scope_text(*scope, "method");
  const std::string path = corvix::http::scope_text(*scope, "path");
  const Route* route = nullptr;
  std::string allowed;
  // Every method registered for the path is gathered for the Allow header. With GET and POST on
  // /items, a DELETE gets 405 and "GET, POST"; a path with no route at all gets 404.
  for (const Route& candidate : *routes) {
    if (candidate.path != path) continue;
    if (candidate.method == method) route = &candidate;
    allowed += (allowed.empty() ? "" : ", ") + candidate.method;
  }
  if (!route) {
    Response refusal = allowed.empty() ? JsonResponse(detail_body("Not Found"), 404)
                                       : JsonResponse(detail_body("Method Not Allowed"), 405, {{"allow", allowed}});
    co_await send_web_response(std::move(send), std::move(refusal));
    co_return;
  }
  // A body the route would not use is not read: left unread, it costs the
  // server neither its memory nor the time a client takes to send it.
  if (!route->takes_body && announces_body(*scope)) {
    Response refusal = JsonResponse(detail_body("This route takes no request body"), 413);
    co_await send_web_response(std::move(send), std::move(refusal));
    co_return;
  }

  // The body starts empty and is set by handle once the dependencies admit the caller.
  auto request = std::make_shared<Request>(scope, std::string());
  auto body_read = std::make_shared<BodyRead>();
  TaskHandle<Response> handling = corvix::support::runtime::spawn(handle(routes, route, request, receive, body_read));
  // Both tasks share receive; BodyRead orders them so the watcher reads only after handle has read
  // the body.
  TaskHandle<bool> watching = corvix::support::runtime::spawn(cancel_on_disconnect(receive, handling, body_read));

  std::optional<Response> response;
  std::exception_ptr failure;
  try {
    response.emplace(co_await handling.join());
  } catch (...) {
    failure = std::current_exception();
  }
  // The watcher is stopped once the handling ends. Joining it tells whether it saw a disconnect,
  // and its cancellation error is ignored.
  watching.cancel();
  bool client_gone = false;
  try {
    client_gone = co_await watching.join();
  } catch (...) {
  }
  // A cancellation is either this request's own, while the handling still runs, or the watcher's
  // after a disconnect, with the handling done. The second case is reported as ClientDisconnect.
  if (failure && corvix::support::runtime::is_cancelled(failure)) {
    if (!handling.done()) {
      // This request itself is being stopped (the server is shutting
      // down): the handling stops with it, and is waited for, since it
      // refers to the request.
      handling.cancel();
      try {
        co_await handling.join();
      } catch (...) {
      }
    } else if (client_gone) {
      throw corvix::http::ClientDisconnect("the client went away before the answer");
    }
    std::rethrow_exception(failure);
  }
  // Unreadable requests and departed clients are left to the server; other failures become
  // responses.
  if (failure && transport_failure(failure)) std::rethrow_exception(failure);
  Response out = failure ? failure_response(failure, *route) : std::move(*response);
  co_await send_web_response(std::move(send), std::move(out));
}

std::string joined_path(const std::string& prefix, const std::string& path) {
  // Only the path is checked. The prefix is put in front as it is, so "/api" and "/items" give
  // "/api/items".
  if (path.empty() || path[0] != '/') throw std::invalid_argument("a route path starts with \"/\": " + path);
  return prefix + path;
}

}  // namespace

Response JsonResponse(Json content, int status_code, HeaderPairs headers) {
  Response response;
  response.status_code = status_code;
  response.headers = std::move(headers);
  // A response with json set is dumped when sent, and its body member is then ignored.
  response.json = std::move(content);
  return response;
}

// what() names only the status, as in "HTTP 404"; the detail goes in the response body.
HttpError::HttpError(int status_code, Json detail, HeaderPairs headers)
    : std::runtime_error("HTTP " + std::to_string(status_code)),
      status_code_(status_code),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

RequestValidationError::RequestValidationError(Json errors)
    : std::runtime_error("the request does not fit the route's model"), errors_(std::move(errors)) {}

Request::Request(Scope scope, std::string body) : scope_(std::move(scope)), body_(std::move(body)) {}

void Request::set_body(std::string body) { body_ = std::move(body); }

std::string Request::method() const { return corvix::http::scope_text(*scope_, "method"); }
std::string Request::path() const { return corvix::http::scope_text(*scope_, "path"); }

std::optional<std::string> Request::header(std::string_view lower_name) const {
  return corvix::http::scope_header(*scope_, lower_name);
}

const Json& Request::dependency(std::string_view name) const {
  const auto it = dependencies_.find(name);
  // A name that no dependency of the route has set throws std::out_of_range.
  if (it == dependencies_.end()) throw std::out_of_range("no dependency named " + std::string(name));
  return *it;
}

void Request::set_dependency(std::string name, Json value) { dependencies_[std::move(name)] = std::move(value); }

void Request::add_cleanup(std::function<void()> cleanup) { cleanups_.push_back(std::move(cleanup)); }

void Request::run_cleanups() noexcept {
  // The last clean-up added runs first. Each is removed before it runs, so each runs once, and one
  // added by a clean-up also runs.
  while (!cleanups_.empty()) {
    std::function<void()> cleanup = std::move(cleanups_.back());
    cleanups_.pop_back();
    cleanup();
  }
}

Json request_json(const Request& request) {
  try {
    return corvix::support::parse_json_text(request.body());
  } catch (const corvix::support::JsonReadError& error) {
    Json problem = Json::object();
    problem["type"] = "json_invalid";
    problem["loc"] = Json::array({"body"});
    problem["msg"] = std::string("JSON decode error: ") + error.what();
    throw RequestValidationError(Json::array({std::move(problem)}));
  }
}

Router::Router(RouterOptions options) : options_(std::move(options)) {}

Router& Router::add_route(std::string method, const std::string& path, Handler handler, RouteOptions options) {
  std::string full = joined_path(options_.prefix, path);
  // Only GET and HEAD routes refuse a body; every other method may take one.
  const bool takes_body = method != "GET" && method != "HEAD";
  for (const Route& route : routes_) {
    // The same method and full path twice throws; the same path with another method is allowed.
    // Tags come from the router's options, shared by all its routes.
    if (route.method == method && route.path == full)
      throw std::invalid_argument("route registered twice: " + method + " " + full);
  }
  routes_.push_back(Route{.method = std::move(method),
                          .path = std::move(full),
                          .handler = std::move(handler),
                          .name = std::move(options.name),
                          .description = std::move(options.description),
                          .tags = options_.tags,
                          .dependencies = std::move(options.dependencies),
                          .takes_body = takes_body});
  return *this;
}

Router& Router::get(const std::string& path, Handler handler, RouteOptions options) {
  return add_route("GET", path, std::move(handler), std::move(options));
}

Router& Router::post(const std::string& path, Handler handler, RouteOptions options) {
  return add_route("POST", path, std::move(handler), std::move(options));
}

WebApp& WebApp::include_router(const Router& router) {
  // Routes are copied in order. On a duplicate, the routes copied before it stay in the app.
  for (const Route& route : router.routes()) {
    for (const Route& known : routes_) {
      if (known.method == route.method && known.path == route.path)
        throw std::invalid_argument("route registered twice: " + route.method + " " + route.path);
    }
    routes_.push_back(route);
  }
  return *this;
}

corvix::http::App WebApp::app() const {
  // The routes are copied when app() is called, so routers included later do not reach this app,
  // and each request keeps the copy alive through handle.
  auto routes = std::make_shared<const std::vector<Route>>(routes_);
  return [routes](Scope scope, Receive receive, Send send) {
    return serve(routes, std::move(scope), std::move(receive), std::move(send));
  };
}

}  // namespace corvix::web
