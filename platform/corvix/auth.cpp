/*
 * Supplies caller credentials for outgoing requests. Helpers read the JWT and session id, the
 * backend URL (with a default) and the session file location from the environment. AuthClient
 * either exchanges a session id for an access token over HTTP, or builds headers and cookies from
 * the local session file, which is read only when it passes the private-file checks. Failures
 * surface as AuthError, with the underlying cause nested where there is one.
 */
#include "corvix/auth.h"

#include <cstdlib>
#include <exception>

#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"
#include "corvix/support/log.h"
#include "corvix/support/private_file.h"

namespace corvix::auth {
namespace {

using ::corvix::support::Json;

// Unset and empty variables are treated alike, so "NAME=" never overrides a default.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Only non-empty strings count. A missing key, a container that is not an object or an empty
// string all give nullopt, so an empty token never produces a header.
std::optional<std::string> member_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A reply with no code, or a null code, counts as success. 0 and 200 are accepted as integers or
// as text, and any other type (a float, a bool) is failure.
bool is_success_code(const Json& reply) {
  const auto it = reply.find("code");
  if (it == reply.end() || it->is_null()) return true;
  if (it->is_number_integer()) return it->get<std::int64_t>() == 0 || it->get<std::int64_t>() == 200;
  if (it->is_string()) return *it == "0" || *it == "200";
  return false;
}

// Looks inside data first, then at the top level, and in each place prefers token over
// access_token. E.g. {"token": "a", "data": {"access_token": "b"}} yields "b".
std::optional<std::string> token_of(const Json& reply) {
  if (const auto data = reply.find("data"); data != reply.end()) {
    for (const auto key : {"token", "access_token"})
      if (auto token = member_text(*data, key)) return token;
  }
  for (const auto key : {"token", "access_token"})
    if (auto token = member_text(reply, key)) return token;
  return std::nullopt;
}

// Reads the session file; nullopt when there is none, or when it is not a
// regular file of the user that only the user may read and write (with a
// warning): its credentials decide whose account receives an upload. A
// link to the file is followed (dotfile managers keep such files as
// links), and the rule applies to the file it names.
std::optional<Json> read_session_file(const std::filesystem::path& path) {
  // A read failure and unparseable JSON both become the same AuthError naming the path, with the
  // original exception nested inside it.
  static const support::Logger logger("corvix.auth");
  std::optional<std::string> text;
  try {
    text = support::read_private_file(path, logger, {.description = "本地登录会话文件"});
  } catch (const std::exception&) {
    std::throw_with_nested(AuthError("本地登录会话文件无法读取：" + path.string()));
  }
  if (!text) return std::nullopt;
  try {
    return support::parse_json_text(*text);
  } catch (const std::exception&) {
    std::throw_with_nested(AuthError("本地登录会话文件无法读取：" + path.string()));
  }
}

}  // namespace

CallerCredentials caller_credentials_from_environment() {
  return {.jwt = env_text(ENV_JWT), .session_id = env_text(ENV_SESSION_ID)};
}

std::string marlo_url() { return env_text(ENV_MARLO_URL).value_or(std::string(DEFAULT_MARLO_URL)); }

// The explicit file variable wins, then the default name under HOME. With neither set there is no
// file, and build_request_auth sends no credentials.
std::optional<std::filesystem::path> session_file_path() {
  if (auto file = env_text(ENV_SESSION_FILE)) return std::filesystem::path(*file);
  if (auto home = env_text("HOME")) return std::filesystem::path(*home) / DEFAULT_SESSION_FILE;
  return std::nullopt;
}

AuthClient::AuthClient(AuthClientOptions options) : options_(std::move(options)) {}

AuthClient::~AuthClient() = default;

// The session id travels as a cookie and the alias as the body's system member. A connection
// failure, a non-2xx status, JSON that does not parse, a failing code and a missing token each
// raise their own AuthError; those raised after a reply carry its status.
std::string AuthClient::get_token_by_session(const std::string& session_id, const std::string& alias) {
  const std::string url = without_trailing_slashes(options_.base_url.value_or(marlo_url())) +
                          std::string(SESSION_TOKEN_PATH);
  Json body = Json::object();
  body["system"] = alias;
  support::HttpResponse reply;
  try {
    // A new client is built from the configured options on each call.
    support::HttpClient client(options_.http);
    reply = client.send({.url = url,
                         .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                         .cookies = {{std::string(SESSION_COOKIE), session_id}},
                         .body = support::dump_compact(body)});
  } catch (const support::HttpError&) {
    std::throw_with_nested(AuthError("无法连接 Marlo 后端换取访问令牌"));
  }
  if (reply.status < 200 || reply.status > 299)
    throw AuthError("Marlo 后端拒绝了会话换取令牌的请求（HTTP " + std::to_string(reply.status) + "）", reply.status);
  Json payload;
  try {
    payload = support::parse_json_text(reply.body);
  } catch (const support::JsonReadError&) {
    std::throw_with_nested(AuthError("Marlo 后端的令牌响应不是有效 JSON", reply.status));
  }
  if (!payload.is_object() || !is_success_code(payload))
    throw AuthError("Marlo 后端未能为会话签发令牌", reply.status);
  auto token = token_of(payload);
  if (!token) throw AuthError("Marlo 后端的令牌响应缺少令牌", reply.status);
  return *token;
}

// The argument is ignored; credentials come only from the session file. A missing path or file
// yields an empty RequestAuth rather than an error.
RequestAuth AuthClient::build_request_auth(const std::string&) {
  RequestAuth auth;
  const auto path = options_.session_file ? options_.session_file : session_file_path();
  if (!path) return auth;
  const auto session = read_session_file(*path);
  if (!session) return auth;
  if (!session->is_object()) throw AuthError("本地登录会话文件不是 JSON 对象：" + path->string());
  // token and session_id must be text or null; any other type is refused outright. An empty string
  // passes here and is then skipped by member_text.
  for (const auto& [key, value] : session->items())
    if ((key == "token" || key == "session_id") && !value.is_string() && !value.is_null())
      throw AuthError("本地登录会话文件的 " + key + " 不是文本：" + path->string());
  if (auto token = member_text(*session, "token")) auth.headers["Authorization"] = "Bearer " + *token;
  if (auto session_id = member_text(*session, "session_id")) auth.cookies[std::string(SESSION_COOKIE)] = *session_id;
  return auth;
}

}  // namespace corvix::auth
