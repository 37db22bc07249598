// Generated data products for the benchmarks that validate data-contract
// documents: a verified Marlo product whose six implementation artifacts
// name shared files, the frontend one spread over kFrontendFiles pages.
#pragma once

#include <filesystem>
#include <fstream>
#include "corvix/support/json.h"
#include <string>

namespace corvix::bench {

using Json = ::corvix::support::Json;

inline constexpr int kFrontendFiles = 100;

// The artifact files every generated product names, frontend pages aside.
inline constexpr const char* kBackendArtifacts[] = {"backend/app/api/orders.py", "backend/app/services/orders.py",
                                                    "backend/app/schemas/orders.py", "backend/tests/test_orders.py",
                                                    "docs/openapi.json"};

inline std::string frontend_page(int i) { return "frontend/src/pages/Page" + std::to_string(i % kFrontendFiles) + ".tsx"; }

inline Json verified_marlo_product(const std::string& key, int i, const Json& verification) {
  Json fields = Json::object();
  for (const char* f : {"order_id", "amount", "region", "created_at", "status", "customer"})
    fields[f] = {{"field_name", std::string("t_") + f}, {"role", "dimension"}, {"result_alias", f}};
  return {{"product_key", key},
          {"source", "marlo"},
          {"contract_status", "verified"},
          {"requires_real_data", true},
          {"verification", verification},
          {"technical_contract",
           {{"dataset_alias", "sales"}, {"table_id", "t_orders"}, {"fields", fields},
            {"required_business_roles", Json::array({"order_id", "amount", "region"})}}},
          {"implementation_status", "verified"},
          {"implementation_artifacts",
           {{"backend_api", Json::array({kBackendArtifacts[0]})},
            {"backend_service", Json::array({kBackendArtifacts[1]})},
            {"backend_schema", Json::array({kBackendArtifacts[2]})},
            {"frontend_consumer", Json::array({frontend_page(i)})},
            {"tests", Json::array({kBackendArtifacts[3]})},
            {"openapi", Json::array({kBackendArtifacts[4]})}}}};
}

// Writes every artifact file the generated products name under `root`.
inline void write_contract_artifacts(const std::filesystem::path& root) {
  auto write = [&](const std::string& rel, const std::string& content) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << content;
  };
  for (const char* f : kBackendArtifacts) write(f, std::string(1024, 'x'));
  std::string page;
  while (page.size() < 4096) page += "export function Page() { return <Table rows={rows} title=\"订单\" />; }\n";
  for (int i = 0; i < kFrontendFiles; ++i) write(frontend_page(i), page);
}

}  // namespace corvix::bench
