// Small documents for the data-contract tests: a product that is valid in
// every mode, and ways to validate one product or a whole document.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvix/app/services/pactwise.h"
#include "corvix/support/json_reader.h"

namespace corvix::pactwise_testing {

using Json = app::services::pactwise::Json;
using Errors = std::vector<std::string>;

inline Json J(const std::string& text) { return support::parse_json_text(text); }

// The six artifact groups, one file each, as a delivery needs them.
inline Json valid_artifacts() {
  return J(R"({
    "backend_api": ["backend/app/api/orders.py"],
    "backend_service": ["backend/app/services/orders.py"],
    "backend_schema": ["backend/app/schemas/orders.py"],
    "frontend_consumer": ["frontend/src/pages/Orders.tsx"],
    "tests": ["backend/tests/test_orders.py"],
    "openapi": ["docs/openapi.json"]
  })");
}

// A verified Marlo product that needs real data, valid in every mode once
// its artifacts exist under the project root.
inline Json marlo_product(const std::string& key = "orders") {
  Json p = J(R"({
    "product_key": "orders",
    "source": "marlo",
    "contract_status": "verified",
    "verification": {"attempted": true, "attempted_at": "2024-05-01T10:00:00+08:00",
                     "method": "marlo-app-data-builder", "outcome": "success"},
    "technical_contract": {
      "dataset_alias": "sales", "table_id": "t_orders",
      "fields": {"amount": {"field_name": "order_amount", "role": "measure", "result_alias": "amount"}},
      "required_business_roles": ["amount"]
    },
    "implementation_status": "verified"
  })");
  p["product_key"] = key;
  p["implementation_artifacts"] = valid_artifacts();
  return p;
}

// A verified Pricewell product whose contract and evidence agree.
inline Json pricewell_product(const std::string& key = "asins") {
  Json p = J(R"({
    "product_key": "asins",
    "source": "pricewell",
    "contract_status": "verified",
    "requires_real_data": false,
    "verification": {"attempted": true, "attempted_at": "2024-05-01", "method": "scenario run", "outcome": "success",
                     "shape_evidence": {"records_path": "data.items", "record_type": "object",
                                        "observed_fields": ["asin", "price"]}},
    "technical_contract": {
      "scenario": "asin_detail", "site": "US", "result_format": "json",
      "response_shape": {"records_path": "data.items", "record_type": "object"},
      "fields": {"asin": {"source_field": "asin", "source_path": "data.items[].asin", "result_field": "asin",
                          "data_type": "string"}},
      "required_business_roles": ["asin"],
      "projection_policy": {"validate_before_snapshot": true, "on_schema_mismatch": "degraded_preserve_snapshot"}
    }
  })");
  p["product_key"] = key;
  return p;
}

inline Json document_of(std::vector<Json> products, const Json& schema_version = "1.1") {
  Json doc = Json::object();
  doc["schema_version"] = schema_version;
  doc["products"] = Json::array();
  for (auto& p : products) doc["products"].push_back(std::move(p));
  return doc;
}

inline Errors validate(const Json& document, const std::string& mode = "contract",
                       std::optional<std::filesystem::path> root = std::nullopt) {
  return app::services::pactwise::validate_document(document, {.mode = mode, .project_root = std::move(root)});
}

// The entries for a single product in a "1.1" document.
inline Errors validate_product(const Json& product, const std::string& mode = "contract",
                               std::optional<std::filesystem::path> root = std::nullopt) {
  return validate(document_of({product}), mode, std::move(root));
}

}  // namespace corvix::pactwise_testing
