// The tools every caller may always use.
#include "corvix/mcp/permissions.h"

namespace corvix::mcp::permissions {

const ToolSet BASE_AUTH_TOOLS = {
    "auth_login_start", "auth_login_poll",     "auth_mcp_login",   "auth_check_token",   "auth_is_authenticated",
    "auth_logout",      "auth_doctor",         "auth_get_token",   "auth_token_refresh", "auth_me",
    "auth_build_request_auth", "auth_system_list", "auth_system_sync", "auth_system_add",    "auth_system_remove",
};

const ToolSet BASE_DASHBOARD_SPEC_TOOLS = {
    "dashboard_ai_bridge_spec_must_read",
    "dashboard_data_analysis_spec_must_read",
};

const ToolSet BASE_AMAZON_REVIEW_SPEC_TOOLS = {"marlo_amazon_reviews"};

namespace {
ToolSet all_base_tools() {
  // Dynamic initialisation inside one file follows definition order, so the three sets above are
  // filled before this copy reads them; a tool named in more than one set appears once.
  ToolSet all = BASE_AUTH_TOOLS;
  all.insert(BASE_DASHBOARD_SPEC_TOOLS.begin(), BASE_DASHBOARD_SPEC_TOOLS.end());
  all.insert(BASE_AMAZON_REVIEW_SPEC_TOOLS.begin(), BASE_AMAZON_REVIEW_SPEC_TOOLS.end());
  return all;
}
}  // namespace

const ToolSet BASE_ALWAYS_ALLOWED_TOOLS = all_base_tools();

// Auth modes are matched as exact, case-sensitive strings.
const std::vector<std::string> TRUSTED_AUTH_MODES = {"internal", "vantry_session", "vantry_viewer", "vantry_local"};

}  // namespace corvix::mcp::permissions
