// The named scenarios of the product-data API: which endpoint each calls,
// how the caller's parameters become the request's, what a call is expected
// to cost in tokens, and the public record that lists it.
//
// Definitions are built once and live for the process; get_scenario() hands
// out references to them. Everything here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvix/support/json.h"

namespace corvix::pricewell::api::scenarios {

using Json = ::corvix::support::Json;

// The marketplaces and the API's domain id of each, in list order; "UK" is
// also accepted for "GB".
struct Marketplace {
  std::string_view site;
  int domain_id;
};
inline constexpr Marketplace MARKETPLACES[] = {{"US", 1}, {"GB", 2}, {"DE", 3},  {"FR", 4},  {"JP", 5}, {"CA", 6},
                                               {"IT", 8}, {"ES", 9}, {"IN", 10}, {"MX", 11}, {"BR", 12}};

// The domain id of a site code (compared in upper case); throws
// PricewellConfigError for a site the API does not serve.
int domain_id_for_site(std::string_view site);

struct ScenarioSpec {
  std::string name;
  std::string endpoint;     // path under the API's base URL
  std::string description;  // Chinese, for people
  // One of these parameters must be given (truthy); empty: none is needed.
  std::vector<std::string> required_any;
  std::vector<std::string> optional;
  // Members every request carries unless the caller gives them.
  Json defaults = Json::object();
  // Parameters folded into another one, their ids appended to it:
  // {"asins", "asin"} sends "asins": ["A", "B"] as "asin": "A,B".
  std::vector<std::pair<std::string, std::string>> folded_into;
  // Tokens a call is expected to cost, from the caller's own parameters
  // (null when absent); nullopt when it cannot be told.
  std::function<std::optional<std::int64_t>(const Json& params)> estimate;
};

class ScenarioDefinition {
 public:
  explicit ScenarioDefinition(ScenarioSpec spec) : spec_(std::move(spec)) {}

  const std::string& name() const { return spec_.name; }
  const std::string& endpoint() const { return spec_.endpoint; }

  // The request parameters: "domain" (from `site`) first, then the defaults
  // and the caller's members in their order; null members are dropped,
  // lists of plain values become comma-separated text, true and false
  // become 1 and 0, an alias folds into its parameter, and the caller's own
  // "domain" gives way to the site's. `params` must be an object or absent
  // (std::invalid_argument otherwise). Throws PricewellConfigError for an
  // unknown site or when a required parameter is missing.
  Json build_params(const std::optional<Json>& params, std::string_view site) const;

  // The expected token cost of a call with the caller's parameters.
  // `params` must be an object or absent (std::invalid_argument otherwise).
  std::optional<std::int64_t> estimate_tokens(const std::optional<Json>& params) const;

  // {"name", "description", "endpoint", "required_any", "optional"}.
  Json to_public_dict() const;

 private:
  ScenarioSpec spec_;
};

// The definition of a scenario name (exact, case-sensitive); throws
// PricewellConfigError naming the supported ones for any other name.
const ScenarioDefinition& get_scenario(std::string_view name);

// The public record of every scenario, in a fixed order.
Json list_scenarios();

// The statistics dimensions of a scenario run from the run's arguments (an
// object): {"scenario", "site"}, the site upper-cased and "US" when absent.
Json telemetry_dimensions(const Json& arguments);

}  // namespace corvix::pricewell::api::scenarios
