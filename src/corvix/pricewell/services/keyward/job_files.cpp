#include <stdexcept>

#include "corvix/pricewell/services/keyward.h"
#include "corvix/support/json_file.h"

namespace corvix::pricewell::services::keyward {
namespace {

void require_object(const Json& value, const char* name) {
  if (!value.is_object()) throw std::invalid_argument(std::string(name) + " must be an object, not " + value.type_name());
}

}  // namespace

Json _params_payload(const ParamsPayloadArgs& args) {
  require_object(args.scenario, "scenario");
  require_object(args.normalized_params, "normalized_params");
  require_object(args.account, "account");
  const bool has_quota = args.before_quota && !args.before_quota->is_null();
  if (has_quota) require_object(*args.before_quota, "before_quota");
  Json out = Json::object();
  out["request"] = args.request.to_dict();
  out["scenario"] = args.scenario;
  out["account"] = args.account;
  out["normalized_params"] = args.normalized_params;
  out["estimated_tokens"] = args.estimated_tokens ? Json(*args.estimated_tokens) : Json(nullptr);
  out["reserve_tokens"] = args.reserve_tokens;
  out["before_quota"] = has_quota ? *args.before_quota : Json::object();
  return out;
}

// Job files hold no secret (keys and tokens are masked out of them), and the
// tools that collect or serve them may run as another user.
void _write_json(const std::filesystem::path& path, const Json& payload) {
  support::write_json_file(path, payload, support::FileAccess::ordinary);
}

}  // namespace corvix::pricewell::services::keyward
