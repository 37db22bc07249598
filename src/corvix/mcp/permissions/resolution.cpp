// Where the allowed-tool set of a request comes from: the request's own
// policy over HTTP, the back end's answer for the local login over stdio.
#include <algorithm>

#include "corvix/mcp/context.h"
#include "corvix/mcp/permissions.h"

namespace corvix::mcp::permissions {

namespace {

const char* kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "mapping";
    default: return "number";
  }
}

const Json* member(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// A list of tool names or null; anything else is refused.
std::optional<Json> read_tool_list(const Json& record, const char* key) {
  const Json* value = member(record, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_array()) {
    throw PolicyTypeError(std::string(key) + ": expected a list of tool names or null, found " + kind_of(*value));
  }
  return *value;
}

// A boolean or null; anything else is refused.
std::optional<bool> read_switch(const Json& record, const char* key) {
  const Json* value = member(record, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_boolean()) throw PolicyTypeError(std::string(key) + ": expected a boolean or null, found " + kind_of(*value));
  return value->get<bool>();
}

ToolSet with_base_tools(const Json& names) {
  ToolSet set = BASE_ALWAYS_ALLOWED_TOOLS;
  for (const Json& name : names) {
    if (name.is_array() || name.is_object()) {
      throw PolicyTypeError(std::string("allowed tools: expected tool names, found a ") + kind_of(name));
    }
    // Only texts can equal a tool's name; other scalars allow nothing.
    if (name.is_string()) set.insert(name.get<std::string>());
  }
  return set;
}

bool present_record(const std::optional<Json>& record) {
  return record && record->is_object() && !record->empty();
}

}  // namespace

Task<AllowedTools> resolve_allowed_tools() {
  const std::optional<std::string> auth_mode = corvix::mcp::context::get_current_auth_mode();
  const bool trusted =
      auth_mode && std::find(TRUSTED_AUTH_MODES.begin(), TRUSTED_AUTH_MODES.end(), *auth_mode) != TRUSTED_AUTH_MODES.end();
  const std::optional<std::string> api_key = corvix::mcp::context::get_current_api_key();
  if ((!api_key || api_key->empty()) && !trusted) {
    // Neither a key nor a vouched identity: the caller of the local login
    // (stdio), or an HTTP request on a path the API-key guard leaves open.
    // The login's policy is meant for this machine's user; a caller from
    // elsewhere gets only what everyone may use.
    const std::shared_ptr<Json> scope = corvix::mcp::context::get_scope_from_mcp_request_ctx();
    if (scope && !corvix::http::scope_peer_is_local(*scope)) co_return BASE_ALWAYS_ALLOWED_TOOLS;
    co_return co_await stdio_allowed_tools();
  }

  std::optional<Json> allowed;
  std::optional<bool> enabled;
  const std::optional<Json> record = corvix::mcp::context::mcp_request_ctx.get();
  if (present_record(record)) {
    allowed = read_tool_list(*record, "allowed_tools");
    enabled = read_switch(*record, "permission_enabled");
  }
  if (!allowed || !enabled) {
    const std::shared_ptr<Json> scope = corvix::mcp::context::get_scope_from_mcp_request_ctx();
    if (scope && scope->is_object() && !scope->empty()) {
      if (!allowed) allowed = read_tool_list(*scope, "mcp_allowed_tools");
      if (!enabled) enabled = read_switch(*scope, "mcp_permission_enabled");
    }
  }
  if (enabled && !*enabled) co_return std::nullopt;
  if (allowed) co_return with_base_tools(*allowed);
  if (trusted) co_return BASE_ALWAYS_ALLOWED_TOOLS;
  co_return std::nullopt;
}

}  // namespace corvix::mcp::permissions
