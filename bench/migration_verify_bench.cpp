// verify of the release gate on a large task: 5,000 coverage items, 2,000 of
// them dynamic, against a data-contract document of 2,000 matching products
// whose implementation artifacts exist. Beside it, the parts that dominate:
// the contract validation alone and one status.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "contract_documents.h"
#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/state_documents.h"
#include "corvix/app/services/pactwise.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"

namespace {

namespace fs = std::filesystem;
namespace mg = corvix::app::services::migration;
namespace pw = corvix::app::services::pactwise;
using Json = mg::Json;

// Items 0 to kDynamic - 1 are dynamic. Each names product_i, and the contract document holds
// exactly those kDynamic products.
constexpr int kItems = 5000;
constexpr int kDynamic = 2000;

// Creates the missing parent directories, then replaces any existing file.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Product i names frontend page i % kFrontendFiles, so product_250 names Page50.tsx. Its
// verification records a successful attempt.
Json product(int i) {
  return corvix::bench::verified_marlo_product(
      "product_" + std::to_string(i), i,
      {{"attempted", true}, {"attempted_at", "2026-03-01T10:00:00+08:00"}, {"method", "marlo-app-data-builder"},
       {"outcome", "success"}});
}

// The kind cycles with i % 4, so i = 6 gives page_state. The route /p/(i % 50) is one of the 50
// pages the blueprint lists.
Json item(int i) {
  const bool dynamic = i < kDynamic;
  Json out = {{"id", "item-" + std::to_string(i)},
              {"kind", i % 4 == 0 ? "page" : (i % 4 == 1 ? "module" : (i % 4 == 2 ? "page_state" : "report"))},
              {"status", "已完成"},
              {"dynamic", dynamic},
              {"target", {{"route", "/p/" + std::to_string(i % 50)}, {"files", Json::array({"frontend/x.tsx"})}}},
              {"acceptance", {{"checks", Json::array({"layout", "data"})}, {"evidence", Json::array({"shot.png"})}}},
              {"remaining_issues", Json::array()},
              {"unblock_conditions", Json::array()}};
  // Only dynamic items carry a data contract. Its key matches product(i), so every dynamic item
  // finds its product in the contract document.
  if (dynamic)
    out["data_contract"] = {{"product_key", "product_" + std::to_string(i)},
                            {"status", "verified"},
                            {"implementation_status", "verified"},
                            {"evidence", Json::array({"runs/" + std::to_string(i) + ".json"})}};
  return out;
}

// A template project holding one task that passes every gate; removed when
// the program ends.
class BenchProject {
 public:
  // The directory name carries the process id, so two runs at once write to different trees.
  BenchProject() : target_(fs::temp_directory_path() / ("corvix-verify-bench-" + std::to_string(::getpid()))) {
    const std::string id = "bench-task";
    const fs::path root = target_ / ".corvix/migration" / id;
    auto state = [](const fs::path& p, const Json& doc) { write(p, corvix::support::dump_pretty(doc) + "\n"); };
    state(root / "migration.json", mg::new_task_document(id, "/old", target_.string(), "2026-03-01T08:00:00+00:00"));
    Json matrix = mg::empty_coverage_matrix(id);
    for (int i = 0; i < kItems; ++i) matrix["items"].push_back(item(i));
    state(root / "coverage-matrix.json", matrix);
    Json blueprint = mg::empty_ui_blueprint(id);
    // Fifty pages, one for each route that i % 50 can give an item.
    for (int i = 0; i < 50; ++i) blueprint["pages"].push_back({{"route", "/p/" + std::to_string(i)}});
    state(root / "ui-blueprint.json", blueprint);
    state(root / "audit-snapshot.json", {{"file_count", 1200}, {"candidates", {{"page", Json::array({"a"})}}}});
    state(target_ / ".corvix/migration/current.json", mg::current_pointer_document(id));

    // The product count equals kDynamic, one for each dynamic item. write_contract_artifacts then
    // creates every file the products name, so validation against the project root finds them.
    Json contract = {{"schema_version", "1.1"}, {"products", Json::array()}};
    for (int i = 0; i < kDynamic; ++i) contract["products"].push_back(product(i));
    write(target_ / "docs/marlo-app/pactwise.json", corvix::support::dump_pretty(contract) + "\n");
    corvix::bench::write_contract_artifacts(target_);
  }
  // Errors from the removal go into ec and are not reported.
  ~BenchProject() {
    std::error_code ec;
    fs::remove_all(target_, ec);
  }
  const fs::path& target() const { return target_; }

 private:
  fs::path target_;
};

// The project is built on the first call and removed by its destructor when the program ends.
const BenchProject& project() {
  static const BenchProject p;
  return p;
}

void BM_VerifyRelease(benchmark::State& state) {
  mg::MigrationService service;
  for (auto _ : state) {
    Json record = service.verify(project().target(), {.gate = "release"});
    // A phase other than complete means the gate failed, so the timing would not be of a full
    // verify.
    if (record["phase"] != "complete") state.SkipWithError("verify did not complete");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_VerifyRelease)->Unit(benchmark::kMillisecond);

void BM_Status(benchmark::State& state) {
  mg::MigrationService service;
  for (auto _ : state) {
    Json record = service.status(project().target());
    // Status must report the task delivery-ready, the same state the release gate needs.
    if (record["delivery_ready"] != true) state.SkipWithError("task not ready");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond);

void BM_ReadAndValidateContractOnly(benchmark::State& state) {
  const fs::path path = project().target() / "docs/marlo-app/pactwise.json";
  for (auto _ : state) {
    const Json document = corvix::support::read_json_file(path);
    // Delivery mode checks the artifacts under project_root. The first error becomes the skip
    // message.
    auto errors = pw::validate_document(document, {.mode = "delivery", .project_root = project().target()});
    if (!errors.empty()) state.SkipWithError(errors.front().c_str());
    benchmark::DoNotOptimize(errors);
  }
}
BENCHMARK(BM_ReadAndValidateContractOnly)->Unit(benchmark::kMillisecond);

}  // namespace
