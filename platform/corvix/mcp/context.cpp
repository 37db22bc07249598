/*
 * Backs the request-context accessors with three task-local variables: the public identity record,
 * plus two file-private ones for the connection scope and the forwarded headers. The four text
 * accessors each read one string member of the identity record. Each setter returns a token, and
 * the matching reset takes that token to restore the earlier value.
 */
#include "corvix/mcp/context.h"

namespace corvix::mcp::context {

corvix::support::runtime::ContextVar<Json> mcp_request_ctx("mcp_request_ctx");

namespace {

corvix::support::runtime::ContextVar<std::shared_ptr<Json>> request_scope("mcp_request_scope");
corvix::support::runtime::ContextVar<std::optional<HeaderList>> request_headers("mcp_request_headers");

// Gives nullopt when no record is set, when the record is not an object, or when the member is
// missing or not a string; {"jwt": ""} gives an empty string, {"auth_mode": 5} gives nullopt.
std::optional<std::string> text_member(const char* key) {
  const std::optional<Json> record = mcp_request_ctx.get();
  if (!record || !record->is_object()) return std::nullopt;
  const auto it = record->find(key);
  if (it == record->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> get_current_auth_mode() { return text_member("auth_mode"); }
std::optional<std::string> get_current_api_key() { return text_member("api_key"); }
std::optional<std::string> get_current_session_id() { return text_member("session_id"); }
std::optional<std::string> get_current_jwt() { return text_member("jwt"); }

// value_or(nullptr) treats a never-set variable and an explicitly set null pointer alike.
std::shared_ptr<Json> get_scope_from_mcp_request_ctx() { return request_scope.get().value_or(nullptr); }

ContextToken set_mcp_request_scope(std::shared_ptr<Json> scope) { return request_scope.set(std::move(scope)); }

void reset_mcp_request_scope(const ContextToken& token) { request_scope.reset(token); }

// get() yields an optional of an optional; value_or(nullopt) flattens it, so "never set" and "set
// to nullopt" read the same.
std::optional<HeaderList> get_mcp_request_headers() { return request_headers.get().value_or(std::nullopt); }

HeadersToken set_mcp_request_headers(std::optional<HeaderList> headers) {
  return request_headers.set(std::move(headers));
}

void reset_mcp_request_headers(const HeadersToken& token) { request_headers.reset(token); }

}  // namespace corvix::mcp::context
